// Test helper for the Windows end-to-end cases: plays another process that
// has the time-log file open, or marks the file read-only.
//
//   file_holder hold PATH read|readwrite SECONDS
//       opens PATH for reading, sharing reading (and writing with
//       "readwrite"), prints "held", keeps it open for SECONDS, then exits 0
//   file_holder readonly PATH
//       sets PATH's read-only attribute and exits 0
//   file_holder read PATH RATE SECONDS
//       plays a game that executes the file: prints "reading", then for
//       SECONDS opens PATH for reading while sharing reading only, reads it
//       whole and closes it, RATE times a second (0: as often as it can);
//       then prints "reads N refused M" (M opens failed) and exits 0
//   file_holder check PATH REWRITES
//       plays a loader of whole files beside the rewrites: prints "reading",
//       then as often as it can opens PATH sharing reading and writing,
//       takes its size, reads that many bytes and checks that they are a
//       whole file (fourteen valid lines, 324 bytes), until the content has
//       changed REWRITES times or two minutes have passed; then prints
//       "reads N bad M rewrites K" and the first bad read, and exits 0
//
// Prints "failed ERROR" and exits 2 when the call fails, 3 on a usage error.
#include <windows.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int readRepeatedly(const char* path, unsigned rate, unsigned seconds) {
    std::printf("reading\n");
    std::fflush(stdout);
    const DWORD pauseMs = rate == 0 ? 0 : 1000 / rate;
    const DWORD start = ::GetTickCount();
    unsigned long reads = 0;
    unsigned long refused = 0;
    while (::GetTickCount() - start < seconds * 1000) {
        HANDLE file = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            ++refused;
        } else {
            char buffer[4096];
            DWORD got = 0;
            while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) != FALSE && got > 0) {
            }
            ::CloseHandle(file);
            ++reads;
        }
        if (pauseMs > 0) {
            ::Sleep(pauseMs);
        }
    }
    std::printf("reads %lu refused %lu\n", reads, refused);
    return 0;
}

int failed() {
    std::printf("failed %lu\n", ::GetLastError());
    return 2;
}

// A whole file: its bytes match this one's, with any digit for a digit and
// A or P for the meridiem's first letter.
const char kWholeFile[] =
    "// Tribes formatted Time output.\r\n\r\n"
    "// Time/Date format used for IP logging.\r\n"
    "$QVS::Time = \"00:00\";\r\n$QVS::Date = \"2000-01-01\";\r\n\r\n"
    "// Individual Time/Date components for ease of use.\r\n"
    "$QVS::Hour = \"00\";\r\n$QVS::Min = \"00\";\r\n$QVS::Sec = \"00\";\r\n"
    "$QVS::AMPM = \"AM\";\r\n$QVS::Day = \"01\";\r\n$QVS::Month = \"01\";\r\n"
    "$QVS::Year = \"2000\";\r\n";

bool isWholeFile(const char* data, DWORD size) {
    if (size != sizeof kWholeFile - 1) {
        return false;
    }
    const char* meridiem = std::strstr(kWholeFile, "AMPM = \"") + std::strlen("AMPM = \"");
    for (DWORD i = 0; i < size; ++i) {
        const char want = kWholeFile[i];
        const char got = data[i];
        const bool fits = want >= '0' && want <= '9'   ? got >= '0' && got <= '9'
                          : &kWholeFile[i] == meridiem ? got == 'A' || got == 'P'
                                                       : got == want;
        if (!fits) {
            return false;
        }
    }
    return true;
}

int checkRepeatedly(const char* path, unsigned rewrites) {
    std::printf("reading\n");
    std::fflush(stdout);
    const DWORD start = ::GetTickCount();
    unsigned long reads = 0;
    unsigned long bad = 0;
    unsigned changes = 0;
    char last[4096] = {};
    DWORD lastSize = 0;
    char firstBad[4096] = {};
    DWORD firstBadSize = 0;
    while (changes < rewrites && ::GetTickCount() - start < 120000) {
        HANDLE file = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return failed();
        }
        char data[4096];
        DWORD size = ::GetFileSize(file, nullptr);
        DWORD got = 0;
        if (size > sizeof data || ::ReadFile(file, data, size, &got, nullptr) == FALSE) {
            got = 0;
        }
        ::CloseHandle(file);
        ++reads;
        if (got != size || !isWholeFile(data, got)) {
            if (bad++ == 0) {
                std::memcpy(firstBad, data, got);
                firstBadSize = got;
            }
            continue;
        }
        if (got != lastSize || std::memcmp(data, last, got) != 0) {
            changes += lastSize == 0 ? 0 : 1;
            std::memcpy(last, data, got);
            lastSize = got;
        }
    }
    std::printf("reads %lu bad %lu rewrites %u\n", reads, bad, changes);
    if (bad > 0) {
        std::printf("first bad read, %lu bytes:\n%.*s\n", firstBadSize,
                    static_cast<int>(firstBadSize), firstBad);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "hold") == 0) {
        const DWORD share = std::strcmp(argv[3], "readwrite") == 0
                                ? FILE_SHARE_READ | FILE_SHARE_WRITE
                                : FILE_SHARE_READ;
        HANDLE file = ::CreateFileA(argv[2], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return failed();
        }
        std::printf("held\n");
        std::fflush(stdout);
        ::Sleep(static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10)) * 1000);
        ::CloseHandle(file);
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "read") == 0) {
        return readRepeatedly(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)),
                              static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
    }
    if (argc == 4 && std::strcmp(argv[1], "check") == 0) {
        return checkRepeatedly(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
    }
    if (argc == 3 && std::strcmp(argv[1], "readonly") == 0) {
        return ::SetFileAttributesA(argv[2], FILE_ATTRIBUTE_READONLY) != FALSE ? 0 : failed();
    }
    std::fprintf(
        stderr,
        "usage: file_holder hold PATH read|readwrite SECONDS | readonly PATH | read PATH RATE SECONDS"
        " | check PATH REWRITES\n");
    return 3;
}
