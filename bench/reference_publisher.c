/* The least a publishing cycle can cost, for comparison with Horlo: one clock
 * reading, one local conversion, one open with truncation, fourteen line
 * writes, one close and a one-second sleep. Built with IN_PLACE, the open
 * does not truncate and the file is cut to length after the writes instead,
 * as Horlo does. No error handling beyond stopping when the open fails. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(void) {
    for (;;) {
        time_t now = time(NULL);
        struct tm t;
        localtime_r(&now, &t);
        char lines[14][64];
        int n = 0;
        snprintf(lines[n++], 64, "// Tribes formatted Time output.\r\n");
        snprintf(lines[n++], 64, "\r\n");
        snprintf(lines[n++], 64, "// Time/Date format used for IP logging.\r\n");
        snprintf(lines[n++], 64, "$QVS::Time = \"%02d:%02d\";\r\n", t.tm_hour, t.tm_min);
        snprintf(lines[n++], 64, "$QVS::Date = \"%d-%02d-%02d\";\r\n", t.tm_year + 1900,
                 t.tm_mon + 1, t.tm_mday);
        snprintf(lines[n++], 64, "\r\n");
        snprintf(lines[n++], 64, "// Individual Time/Date components for ease of use.\r\n");
        snprintf(lines[n++], 64, "$QVS::Hour = \"%02d\";\r\n", t.tm_hour);
        snprintf(lines[n++], 64, "$QVS::Min = \"%02d\";\r\n", t.tm_min);
        snprintf(lines[n++], 64, "$QVS::Sec = \"%02d\";\r\n", t.tm_sec);
        snprintf(lines[n++], 64, "$QVS::AMPM = \"%s\";\r\n", t.tm_hour < 12 ? "AM" : "PM");
        snprintf(lines[n++], 64, "$QVS::Day = \"%02d\";\r\n", t.tm_mday);
        snprintf(lines[n++], 64, "$QVS::Month = \"%02d\";\r\n", t.tm_mon + 1);
        snprintf(lines[n++], 64, "$QVS::Year = \"%d\";\r\n", t.tm_year + 1900);
#ifdef IN_PLACE
        int fd = open("config/QVSTimeLog.cs", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
#else
        int fd = open("config/QVSTimeLog.cs", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
#endif
        if (fd < 0) {
            return 1;
        }
        off_t length = 0;
        for (int i = 0; i < n; ++i) {
            const size_t size = strlen(lines[i]);
            if (write(fd, lines[i], size) < 0) {
                break;
            }
            length += (off_t)size;
        }
#ifdef IN_PLACE
        if (ftruncate(fd, length) != 0) {
            /* ignored, as a failed write is */
        }
#else
        (void)length;
#endif
        close(fd);
        struct timespec second = {1, 0};
        nanosleep(&second, NULL);
    }
}
