/* The least a publishing cycle can cost on Windows, for comparison with
 * horlo.exe under Wine: one clock reading, one local conversion, CreateFileA
 * with CREATE_ALWAYS (sharing reads and writes, as Horlo does), fourteen
 * WriteFile, CloseHandle and Sleep(1000). Built with IN_PLACE, the open is
 * OPEN_ALWAYS and SetEndOfFile cuts the file after the writes instead, as
 * Horlo does. No error handling beyond stopping when the open fails. */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <windows.h>

int main(void) {
    for (;;) {
        time_t now = time(NULL);
        struct tm t = *localtime(&now);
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
        HANDLE file =
            CreateFileA("config\\QVSTimeLog.cs", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
#ifdef IN_PLACE
                        NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
#else
                        NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
#endif
        if (file == INVALID_HANDLE_VALUE) {
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            DWORD written = 0;
            if (!WriteFile(file, lines[i], (DWORD)strlen(lines[i]), &written, NULL)) {
                break;
            }
        }
#ifdef IN_PLACE
        SetEndOfFile(file);
#endif
        CloseHandle(file);
        Sleep(1000);
    }
}
