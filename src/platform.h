// What Horlo needs of the operating system, as a handful of free functions.
// Each platform implements them in a file of its own (platform_posix.cpp,
// platform_win32.cpp); the build picks one. Nothing outside those files
// includes an operating-system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace platform {

/// The time-log file, relative to the working directory, spelled with this
/// platform's path separator.
extern const char kTimeLogPath[];

/// An open file: a descriptor on POSIX, a HANDLE on Windows.
using FileId = std::intptr_t;

/// The FileId that stands for "no file".
constexpr FileId kNoFile = -1;

/// Opens `path` for writing only, creating a missing file and truncating an
/// existing one. Creates no folder, takes no lock and lets other processes
/// read and write the file meanwhile. Returns kNoFile when it cannot open.
FileId openForRewrite(const char* path);

/// Hands `size` bytes to the operating system in one write. Returns false if
/// the write failed or took fewer bytes; nothing is retried.
bool writeOnce(FileId file, const char* bytes, std::size_t size);

/// Closes a file from openForRewrite. Returns false if the close failed; the
/// file is closed either way.
bool closeFile(FileId file);

/// Converts a calendar time to local broken-down time in the zone that the
/// C library uses (TZ where set, else the system's setting). Returns false
/// and leaves `local` alone when the time cannot be converted.
bool toLocalTime(std::time_t when, std::tm& local);

/// Suspends the calling thread for `milliseconds`.
void sleepMilliseconds(unsigned milliseconds);

/// The command interpreter's pause: prompts for a key and returns once one
/// has been pressed, or at once when no key can be waited for.
void pauseForKey();

}  // namespace platform
