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
    if (argc == 3 && std::strcmp(argv[1], "readonly") == 0) {
        return ::SetFileAttributesA(argv[2], FILE_ATTRIBUTE_READONLY) != FALSE ? 0 : failed();
    }
    std::fprintf(
        stderr,
        "usage: file_holder hold PATH read|readwrite SECONDS | readonly PATH | read PATH RATE SECONDS\n");
    return 3;
}
