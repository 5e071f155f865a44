// Test helper for the launcher's cases: stands in for the find.exe and
// ping.exe that Unix tool sets (Git for Windows, Cygwin, MSYS2, GnuWin32) put
// on PATH, which take other arguments than Windows' own: it complains, as
// they do, and exits 1 at once, without a pause.
#include <cstdio>

int main(int argc, char** argv) {
    std::fprintf(stderr, "%s: not the Windows tool (%d arguments)\n", argv[0], argc - 1);
    return 1;
}
