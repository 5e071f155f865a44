// The platform layer on Windows.
#include "platform.h"

#include <windows.h>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>

#include "time_zone.h"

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
        return {kNoFile,
                inUse ? OpenFailure::inUse : OpenFailure::refused,
                kLengthUnknown,
                {OpenObstacle::systemError, static_cast<long>(error)}};
    }
    // The length tells whether the file needs cutting after the writes.
    // SetEndOfFile is not called where it is not needed: Wine carries out an
    // end that is no shorter than the file by writing a byte past it and
    // cutting that off again, which a reader can catch.
    LARGE_INTEGER length{};
    if (::GetFileSizeEx(file, &length) == FALSE) {
        return {reinterpret_cast<FileId>(file), OpenFailure::none, kLengthUnknown, {}};
    }
    return {reinterpret_cast<FileId>(file),
            OpenFailure::none,
            static_cast<std::uint64_t>(length.QuadPart),
            {}};
}

namespace {

/// The system's text for `error` in `language`, in ASCII without its line
/// end; empty when the system has none in that language.
std::string systemMessage(DWORD error, WORD language) {
    char text[512] = {};
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                         language, text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    // The console's code page is not the one FormatMessageA writes in.
    std::replace_if(
        message.begin(), message.end(),
        [](char c) {
            return static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) < 0x20;
        },
        '?');
    return message;
}

}  // namespace

std::string describeOpenFailure(const char* path, OpenProblem problem) {
    const auto error = static_cast<DWORD>(problem.error);
    // English where Windows has it, as the rest of the console is; else the
    // system's own language.
    std::string message = systemMessage(error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    if (message.empty()) {
        message = systemMessage(error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT));
    }
    if (message.empty()) {
        message = "the system has no text for this error";
    }
    return std::string(path) + ": " + message + " (error " + std::to_string(error) + ")";
}

bool writeOnce(FileId file, const char* bytes, std::size_t size) {
    DWORD written = 0;
    const BOOL ok = ::WriteFile(toHandle(file), bytes, static_cast<DWORD>(size), &written, nullptr);
    return ok != FALSE && written == size;
}

bool cutFile(FileId file, std::uint64_t length) {
    // SetEndOfFile ends the file at the file pointer, which is put at
    // `length` first rather than trusted to be there.
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(length);
    return ::SetFilePointerEx(toHandle(file), end, nullptr, FILE_BEGIN) != FALSE &&
           ::SetEndOfFile(toHandle(file)) != FALSE;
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

const char kUnusableZoneEffect[] =
    "is no time zone that Windows programs read (such as EST5EDT): the time in the file is not "
    "that zone's!";

std::optional<std::string> unusableTimeZone() {
    // The C runtime reads TZ itself, in a form of its own, and makes
    // something of any value. Under Wine a Linux TZ such as Europe/Berlin
    // reaches it from the shell, and gives UTC or worse.
    const char* tz = std::getenv("TZ");
    if (tz == nullptr || *tz == '\0' || isWindowsZoneRule(tz)) {
        return std::nullopt;
    }
    return std::string(tz);
}

std::uint32_t monotonicMilliseconds() {
    return ::GetTickCount();  // wraps after 49.7 days, as the caller allows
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
