// What Horlo needs of the operating system, as a handful of free functions.
// Each platform implements them in a file of its own (platform_posix.cpp,
// platform_win32.cpp); the build picks one. Nothing outside those files
// includes an operating-system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

/// The time-log file, relative to the working directory, spelled with this
/// platform's path separator.
extern const char kTimeLogPath[];

/// An open file: a descriptor on POSIX, a HANDLE on Windows.
using FileId = std::intptr_t;

/// The FileId that stands for "no file".
constexpr FileId kNoFile = -1;

/// Why an open failed, as far as the cycle needs to know.
enum class OpenFailure {
    none,     ///< the file is open
    inUse,    ///< a passing hold: another program has the file open and lets
              ///< nobody write it meanwhile, or holds a lease on it (as an
              ///< NFS server's delegation or Samba's oplock is), which it is
              ///< being asked to give up; such a hold usually ends within
              ///< moments
    refused,  ///< anything else: no folder, no permission, a read-only file, or
              ///< something other than a plain file of its own in its place
};

/// What stood in the way of an open, for the failure path to tell.
enum class OpenObstacle {
    none,         ///< the open succeeded
    systemError,  ///< the system refused it: `error` is its code (errno, GetLastError)
    notPlain,     ///< what opened there is no plain file: a FIFO or a device
    otherNames,   ///< the file has other names too (hard links)
};

/// What stood in the way of a failed open.
struct OpenProblem {
    OpenObstacle obstacle = OpenObstacle::none;
    long error = 0;  ///< the system's error code, for OpenObstacle::systemError
};

/// The length of a file that the platform did not tell at the open: longer
/// than anything written, so that the rewrite always cuts the file to length.
constexpr std::uint64_t kLengthUnknown = UINT64_MAX;

/// The result of openForRewrite: `file` is kNoFile unless `failure` is none.
struct OpenedFile {
    FileId file = kNoFile;
    OpenFailure failure = OpenFailure::refused;
    std::uint64_t length = kLengthUnknown;  ///< the file's length at the open
    OpenProblem problem;                    ///< why not, when `failure` is not none
};

/// One line on why an open of `path` failed, in the system's own words (on
/// POSIX also the user and group that Horlo runs as, by number), in ASCII
/// and without a line end. For the failure path only: it may ask the system
/// more than a steady cycle does.
std::string describeOpenFailure(const char* path, OpenProblem problem);

/// Opens `path` for writing only at its start, creating a missing file and
/// leaving an existing one's bytes in place, to be written over. Creates no
/// folder, takes no lock and lets other processes read and write the file
/// meanwhile. When it cannot open, nothing of the file has changed.
OpenedFile openForRewrite(const char* path);

/// What a reader finds at a path, for horlo-check.
struct FileLook {
    bool found = false;      ///< something is there (a folder on the way is missing: not found)
    std::string unreadable;  ///< why it could not be read, in the system's words; empty if read
    std::string bytes;       ///< its bytes, up to the limit asked for and one more
    std::int64_t ageSeconds = 0;  ///< whole seconds since its last write; negative if ahead
};

/// Reads up to `limit` + 1 bytes of the plain file at `path`, only reading
/// and never waiting on it (a FIFO there is unreadable, not waited for).
/// POSIX builds only.
FileLook lookAtFile(const char* path, std::size_t limit);

/// Hands `size` bytes to the operating system in one write. Returns false if
/// the write failed or took fewer bytes; nothing is retried.
bool writeOnce(FileId file, const char* bytes, std::size_t size);

/// Ends a file from openForRewrite after the `length` bytes written to it
/// since the open, dropping whatever followed them. Returns false if that
/// failed.
bool cutFile(FileId file, std::uint64_t length);

/// Closes a file from openForRewrite. Returns false if the close failed; the
/// file is closed either way.
bool closeFile(FileId file);

/// The stop signals that holdStopSignals held back, for releaseStopSignals.
struct HeldSignals {
    unsigned signals = 0;  ///< one bit for each signal that it held back
};

/// Holds back the signals that end Horlo from outside (on POSIX SIGTERM, as
/// from `systemctl stop`, SIGINT, SIGHUP and SIGQUIT) until releaseStopSignals, so
/// that one arriving meanwhile takes effect only then. Signals that were
/// held back already when Horlo started stay so. Does nothing on Windows.
HeldSignals holdStopSignals();

/// Lets the signals that holdStopSignals held back through again; one that
/// arrived meanwhile takes effect now.
void releaseStopSignals(HeldSignals held);

/// Makes the next local-time conversion use the machine's time zone as it
/// is now, so that a change of the zone while Horlo runs shows at once.
void followTimeZone();

/// The value of TZ when it is set but names no time zone that this
/// platform's C library can find or read as a rule, so that the local time
/// is not what whoever set it meant; empty when TZ is unset, empty, or a
/// zone. Called once at start.
std::optional<std::string> unusableTimeZone();

/// What the C library makes of such a TZ, for the warning about it.
extern const char kUnusableZoneEffect[];

/// A monotonic clock in milliseconds, from an arbitrary start; it wraps
/// after about 49 days, so only differences (as unsigned) mean anything.
std::uint32_t monotonicMilliseconds();

/// Suspends the calling thread for `milliseconds`, resuming after a signal
/// that interrupts it. Returns false, at once, if the system refuses to
/// wait at all (a sandbox that denies the call, say): the caller must not
/// go on as if time had passed.
bool sleepMilliseconds(unsigned milliseconds);

/// The command interpreter's pause: prompts for a key and returns once one
/// has been pressed, or at once when no key can be waited for: without a
/// terminal, and as a container's first process, whose terminal nobody
/// types on and whose restart policy waits for the end. A stop meanwhile
/// (Ctrl+C, Ctrl+\, a closed terminal, SIGTERM) ends the process as it
/// would have, after the terminal is put back as it was.
void pauseForKey();

/// Called once at start: SIGTERM, SIGINT, SIGHUP and SIGQUIT end Horlo
/// wherever it runs, also as the first process of a container (the init of
/// a PID namespace), which the kernel never ends by a signal's default
/// action. Outside such a namespace Horlo still ends by the signal itself;
/// as its init it exits with status 128 + the signal's number, and the
/// processes that the namespace hands to it (left behind by `docker exec`,
/// say) are reaped as they end. A stop signal that was ignored when Horlo
/// started (nohup) stays ignored. Does nothing on Windows.
void endOnStopSignals();

/// Called once at start: a write to a console stream whose reader has gone
/// (a closed pipe) or past a limit on file size then fails like any other
/// write, which Horlo reports or ignores, instead of ending the process.
void ignoreWriteSignals();

}  // namespace platform
