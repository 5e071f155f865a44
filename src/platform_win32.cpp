// The platform layer on Windows.
#include "platform.h"

#include <windows.h>
#include <cstdlib>
#include <ctime>

namespace platform {

const char kTimeLogPath[] = "config\\QVSTimeLog.cs";

namespace {

HANDLE toHandle(FileId file) {
    // FileId holds the HANDLE as an integer, so that platform.h needs no
    // Windows header.
    return reinterpret_cast<HANDLE>(file);  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

OpenedFile openForRewrite(const char* path) {
    // The share modes of the C runtime's fopen(path, "w"): other processes,
    // Tribes among them, may go on reading and writing the file. Unlike
    // fopen, OPEN_ALWAYS leaves an existing file's bytes in place, to be
    // written over and cut to length at the end.
    HANDLE file = ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // A program that has the file open without sharing writing (the
        // game executing it, a virus scanner) gives a sharing violation; a
        // byte-range lock a lock violation. Everything else, such as a
        // missing folder or a read-only file, gives another error.
        const DWORD error = ::GetLastError();
        const bool inUse = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
        return {kNoFile, inUse ? OpenFailure::inUse : OpenFailure::refused};
    }
    // The length tells whether the file needs cutting after the writes.
    // SetEndOfFile is not called where it is not needed: Wine carries out an
    // end that is no shorter than the file by writing a byte past it and
    // cutting that off again, which a reader can catch.
    LARGE_INTEGER length{};
    if (::GetFileSizeEx(file, &length) == FALSE) {
        return {reinterpret_cast<FileId>(file), OpenFailure::none, kLengthUnknown};
    }
    return {reinterpret_cast<FileId>(file), OpenFailure::none,
            static_cast<std::uint64_t>(length.QuadPart)};
}

bool writeOnce(FileId file, const char* bytes, std::size_t size) {
    DWORD written = 0;
    const BOOL ok = ::WriteFile(toHandle(file), bytes, static_cast<DWORD>(size), &written, nullptr);
    return ok != FALSE && written == size;
}

bool cutFile(FileId file, std::uint64_t /*length*/) {
    // The writes since the open have left the file pointer at `length`,
    // where SetEndOfFile ends the file.
    return ::SetEndOfFile(toHandle(file)) != FALSE;
}

bool closeFile(FileId file) {
    return ::CloseHandle(toHandle(file)) != FALSE;
}

// Closing the console window ends the process through Windows' own handler,
// which a program can only delay for a moment; nothing is held back here.
HeldSignals holdStopSignals() {
    return {};
}

void releaseStopSignals(HeldSignals /*held*/) {}

void followTimeZone() {
    // The C runtime reads the zone once, at the first conversion, and keeps
    // it; _tzset reads it again (TZ where set, else the system's zone).
    _tzset();
}

bool sleepMilliseconds(unsigned milliseconds) {
    ::Sleep(milliseconds);  // cannot fail
    return true;
}

void pauseForKey() {
    // cmd.exe prints its own prompt and waits for a key; if it cannot be
    // started, system returns at once and so does the pause.
    // A fixed command, never outside input: the pause is cmd.exe's own.
    (void)std::system("PAUSE");  // NOLINT(cert-env33-c)
}

void endOnStopSignals() {
    // Nothing to do: Ctrl+C, Ctrl+Break and a closed console window end the
    // process through Windows' own console handler.
}

void ignoreWriteSignals() {
    // Nothing to do: Windows has no SIGPIPE or SIGXFSZ. A write to a pipe
    // whose reader has gone fails (ERROR_NO_DATA), and the C runtime reports
    // it as such.
}

}  // namespace platform
