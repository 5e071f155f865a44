// Test helper for the launcher's cases: stands in for Tribes.exe. Started in
// the Tribes folder, it records in stand-in.txt the command line it got and
// its arguments, one a line, and copies config\QVSTimeLog.cs as it found it
// to stand-in-saw.cs (no copy when there was no file), then exits 0.
#include <windows.h>
#include <cstdio>

int main(int argc, char** argv) {
    // The copy first, as close to the start as can be.
    ::CopyFileA("config\\QVSTimeLog.cs", "stand-in-saw.cs", FALSE);
    std::FILE* record = std::fopen("stand-in.txt.part", "wb");
    if (record == nullptr) {
        return 2;
    }
    std::fprintf(record, "%s\n", ::GetCommandLineA());
    for (int i = 1; i < argc; ++i) {
        std::fprintf(record, "%s\n", argv[i]);
    }
    std::fclose(record);
    // Whole or not at all, for the test that waits for it.
    return ::MoveFileA("stand-in.txt.part", "stand-in.txt") != FALSE ? 0 : 2;
}
