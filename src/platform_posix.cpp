// The platform layer on POSIX systems.
#include "platform.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "time_zone.h"

namespace platform {

const char kTimeLogPath[] = "config/QVSTimeLog.cs";

namespace {

// An open that another program's lease stands in the way of: the kernel has
// asked the holder to give the lease up (an NFS server's delegation and
// Samba's oplock are such leases), and O_NONBLOCK makes the open fail at
// once rather than wait for that. An open interrupted by a signal is the
// same passing thing. Every other error stays until someone changes the
// folder or the file.
bool isPassing(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

OpenedFile openForRewrite(const char* path) {
    // Horlo may run with more rights than whoever can write the config
    // folder, so it writes nothing but a plain file of its own there:
    // - O_NOFOLLOW: a symbolic link in the file's place fails the open
    //   rather than sending the rewrite to wherever it points;
    // - O_NONBLOCK: a FIFO without a reader fails at once instead of
    //   blocking the cycle (on a plain file the flag changes nothing, but
    //   that a lease held on it fails the open for now instead of waiting);
    // - no O_TRUNC: the file is written over in place and cut to length
    //   only at the end, so that a reader always finds whole lines; and a
    //   FIFO, a device or a second name of another file (a hard link) is
    //   left as it was.
    // 0666 less the umask, as any program that creates a plain file.
    const int fd =
        ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        return {kNoFile,
                isPassing(error) ? OpenFailure::inUse : OpenFailure::refused,
                kLengthUnknown,
                {OpenObstacle::systemError, error}};
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return {kNoFile, OpenFailure::refused, kLengthUnknown, {OpenObstacle::systemError, error}};
    }
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
        ::close(fd);
        return {kNoFile,
                OpenFailure::refused,
                kLengthUnknown,
                {S_ISREG(info.st_mode) ? OpenObstacle::otherNames : OpenObstacle::notPlain, 0}};
    }
    return {fd, OpenFailure::none, static_cast<std::uint64_t>(info.st_size), {}};
}

namespace {

/// "(NAME: owner U, group G, mode 0M)" for what `path` names, or "" if it
/// cannot be looked at.
std::string ownership(const char* name, const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return "";
    }
    char mode[8] = {};
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string(" (") + name + ": owner " + std::to_string(info.st_uid) + ", group " +
           std::to_string(info.st_gid) + ", mode " + mode + ")";
}

}  // namespace

std::string describeOpenFailure(const char* path, OpenProblem problem) {
    std::string why = std::string(path) + ": ";
    struct stat info {};
    const bool exists = ::lstat(path, &info) == 0;
    const int error =
        problem.obstacle == OpenObstacle::systemError ? static_cast<int>(problem.error) : 0;
    if (error == ELOOP && exists && S_ISLNK(info.st_mode)) {
        // O_NOFOLLOW's refusal, which strerror words as a loop.
        why += "a symbolic link, which Horlo does not follow";
    } else if (error == ENXIO || problem.obstacle == OpenObstacle::notPlain) {
        // ENXIO is O_NONBLOCK's refusal of a FIFO that nobody reads.
        why += "not a plain file, but a FIFO or a device";
    } else if (problem.obstacle == OpenObstacle::otherNames) {
        why += "a file with other names too (hard links), which Horlo does not write";
    } else {
        why += std::strerror(error);
        if (error == EACCES || error == EPERM) {
            // Whose file, or whose folder, stands in the way.
            if (exists) {
                why += ownership("the file", path);
            } else {
                const std::string file = path;
                const std::size_t slash = file.rfind('/');
                const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash);
                why += ownership(folder.c_str(), folder);
            }
        }
    }
    // By number: a container's user often has no name.
    why += "; Horlo runs as user " + std::to_string(::geteuid()) + ", group " +
           std::to_string(::getegid());
    return why;
}

FileLook lookAtFile(const char* path, std::size_t limit) {
    FileLook look;
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        look.found = errno != ENOENT && errno != ENOTDIR;
        look.unreadable = std::strerror(errno);
        return look;
    }
    look.found = true;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        look.unreadable = "not a plain file";
        ::close(fd);
        return look;
    }
    look.bytes.resize(limit + 1);
    std::size_t have = 0;
    while (have < look.bytes.size()) {
        const ssize_t got = ::read(fd, &look.bytes[have], look.bytes.size() - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            look.unreadable = std::strerror(errno);
            break;
        }
        if (got == 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    look.bytes.resize(have);
    ::close(fd);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Whole seconds, rounded down: a file written 0.9 s ago is 0 s old.
    const std::int64_t nanoseconds =
        (static_cast<std::int64_t>(now.tv_sec) - info.st_mtim.tv_sec) * 1000000000 +
        (now.tv_nsec - info.st_mtim.tv_nsec);
    look.ageSeconds = nanoseconds >= 0 ? nanoseconds / 1000000000 : -((-nanoseconds) / 1000000000);
    return look;
}

bool writeOnce(FileId file, const char* bytes, std::size_t size) {
    const ssize_t written = ::write(static_cast<int>(file), bytes, size);
    return written >= 0 && static_cast<std::size_t>(written) == size;
}

bool cutFile(FileId file, std::uint64_t length) {
    return ::ftruncate(static_cast<int>(file), static_cast<off_t>(length)) == 0;
}

bool closeFile(FileId file) {
    return ::close(static_cast<int>(file)) == 0;
}

namespace {

// The signals that end Horlo from a terminal (Ctrl+C, Ctrl+\, a closed
// terminal) or from outside (systemctl stop, docker stop): held back during
// a rewrite, caught at the pause, and as a container's first process ended
// on by Horlo itself.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// As the init of a PID namespace (a container's first process) Horlo gets
// no signal's default action, and inherits whatever the namespace orphans.
bool isNamespaceInit() {
    return ::getpid() == 1;
}

sigset_t stopSignals(unsigned which) {
    sigset_t set;
    sigemptyset(&set);
    for (unsigned i = 0; i < std::size(kStopSignals); ++i) {
        if ((which & (1U << i)) != 0) {
            sigaddset(&set, kStopSignals[i]);
        }
    }
    return set;
}

}  // namespace

HeldSignals holdStopSignals() {
    const sigset_t all = stopSignals(~0U);
    sigset_t before;
    sigemptyset(&before);
    ::sigprocmask(SIG_BLOCK, &all, &before);
    HeldSignals held;
    for (unsigned i = 0; i < std::size(kStopSignals); ++i) {
        if (sigismember(&before, kStopSignals[i]) == 0) {
            held.signals |= 1U << i;
        }
    }
    return held;
}

void releaseStopSignals(HeldSignals held) {
    const sigset_t release = stopSignals(held.signals);
    ::sigprocmask(SIG_UNBLOCK, &release, nullptr);
}

void followTimeZone() {
    // Nothing to do: the C library's localtime looks at TZ on every call,
    // and at /etc/localtime again whenever that file has changed.
}

namespace {

// True when `path` is a zone file that the C library reads: TZif data.
bool isZoneFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char magic[4] = {};
    const bool zone = ::read(fd, magic, sizeof magic) == static_cast<ssize_t>(sizeof magic) &&
                      std::memcmp(magic, "TZif", sizeof magic) == 0;
    ::close(fd);
    return zone;
}

}  // namespace

const char kUnusableZoneEffect[] = "names no known time zone: the time in the file is UTC!";

std::optional<std::string> unusableTimeZone() {
    const char* tz = std::getenv("TZ");
    if (tz == nullptr || *tz == '\0') {
        return std::nullopt;  // the system's zone, or UTC by the convention for ""
    }
    // As glibc reads TZ: a leading colon is dropped; then a zone file, by
    // its path or below TZDIR; failing that, a POSIX rule; failing that,
    // UTC without a word.
    const char* name = *tz == ':' ? tz + 1 : tz;
    std::string file = name;
    if (*name != '/') {
        const char* folder = std::getenv("TZDIR");
        file = std::string(folder != nullptr && *folder != '\0' ? folder : "/usr/share/zoneinfo") +
               "/" + name;
    }
    if (isZoneFile(file) || startsWithPosixZoneRule(name)) {
        return std::nullopt;
    }
    return std::string(tz);
}

std::uint32_t monotonicMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000U +
                                      static_cast<std::uint64_t>(now.tv_nsec) / 1000000U);
}

bool sleepMilliseconds(unsigned milliseconds) {
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (::nanosleep(&remaining, &remaining) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

namespace {

void writeToConsole(const char* text, std::size_t size) {
    // The pause stands in for the interpreter's own, which prints its prompt
    // itself; a failed console write changes nothing.
    const ssize_t ignored = ::write(STDOUT_FILENO, text, size);
    static_cast<void>(ignored);
}

// The one signal handler's note of the stop that arrived during the pause:
// static, as only such storage may be written from a handler.
volatile std::sig_atomic_t pauseStoppedBy = 0;

void notePauseStop(int signal) {
    pauseStoppedBy = signal;
}

/// The stop signals that were not ignored when the pause began, with their
/// actions then and the signal mask then.
struct CaughtStops {
    sigset_t signals;
    sigset_t maskBefore;
    struct sigaction before[std::size(kStopSignals)];
};

/// Blocks the stop signals that are not ignored and has notePauseStop catch
/// them; an ignored one (nohup) stays ignored.
CaughtStops catchStops() {
    CaughtStops caught{};
    sigemptyset(&caught.signals);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
        ::sigaction(kStopSignals[i], nullptr, &caught.before[i]);
        if (caught.before[i].sa_handler != SIG_IGN) {
            sigaddset(&caught.signals, kStopSignals[i]);
        }
    }
    ::sigprocmask(SIG_BLOCK, &caught.signals, &caught.maskBefore);
    struct sigaction note {};
    note.sa_handler = notePauseStop;
    sigemptyset(&note.sa_mask);
    for (int signal : kStopSignals) {
        if (sigismember(&caught.signals, signal) == 1) {
            ::sigaction(signal, &note, nullptr);
        }
    }
    return caught;
}

/// Puts the actions and the mask back; a stop that was caught then takes
/// its course, as it would have without the pause.
void releaseStops(const CaughtStops& caught) {
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
        ::sigaction(kStopSignals[i], &caught.before[i], nullptr);
    }
    if (pauseStoppedBy != 0) {
        ::raise(pauseStoppedBy);  // pending until the mask lets it through
    }
    ::sigprocmask(SIG_SETMASK, &caught.maskBefore, nullptr);
}

/// Waits until a key has been read from standard input or a stop was
/// caught. The stops are let through inside pselect alone, so that none
/// slips in between the check and the wait.
void waitForKeyOrStop(const sigset_t& waitingMask) {
    while (pauseStoppedBy == 0) {
        fd_set keys;
        FD_ZERO(&keys);
        FD_SET(STDIN_FILENO, &keys);
        const int ready =
            ::pselect(STDIN_FILENO + 1, &keys, nullptr, nullptr, nullptr, &waitingMask);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        char key = 0;
        if (ready < 0 || ::read(STDIN_FILENO, &key, 1) >= 0 || errno != EINTR) {
            return;
        }
    }
}

}  // namespace

void pauseForKey() {
    // Without a terminal nobody can press a key; and a container's terminal
    // (docker run -it, compose's tty: true) nobody watches: there the
    // engine's restart policy needs the end at once.
    termios saved{};
    if (isNamespaceInit() || ::isatty(STDIN_FILENO) == 0 ||
        ::tcgetattr(STDIN_FILENO, &saved) != 0) {
        return;
    }
    static const char kPrompt[] = "Press any key to continue . . . ";
    writeToConsole(kPrompt, sizeof kPrompt - 1);

    // A stop while the terminal takes single keys without echo would leave
    // it so for the shell: the stop signals are caught meanwhile, the
    // terminal is put back, and then the signal takes its course.
    const CaughtStops caught = catchStops();
    termios oneKey = saved;
    oneKey.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    oneKey.c_cc[VMIN] = 1;
    oneKey.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &oneKey) == 0) {
        waitForKeyOrStop(caught.maskBefore);
    }
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    releaseStops(caught);
    writeToConsole("\n", 1);
}

namespace {

// Ends Horlo by the stop signal that has arrived. Outside a PID namespace
// of its own that is the signal's default action, as if it had never been
// caught, so that shells and systemd see the end they always saw. The init
// of a namespace (a container's first process) the kernel never ends by a
// default action: there Horlo exits with the status that shells and the
// container engines give a process ended by that signal (143 for SIGTERM).
// Only async-signal-safe calls here.
void endByStopSignal(int signal) {
    if (isNamespaceInit()) {
        ::_exit(128 + signal);
    }
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(signal, &byDefault, nullptr);
    ::raise(signal);  // blocked while this handler runs: it ends Horlo on the return
}

}  // namespace

void endOnStopSignals() {
    struct sigaction end {};
    end.sa_handler = endByStopSignal;
    sigemptyset(&end.sa_mask);
    for (int signal : kStopSignals) {
        sigaddset(&end.sa_mask, signal);
    }
    for (int signal : kStopSignals) {
        struct sigaction before {};
        if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
            ::sigaction(signal, &end, nullptr);
        }
    }
    if (isNamespaceInit()) {
        // Children that the namespace hands to its init (what `docker exec`
        // or `kubectl debug` left running) are reaped by the kernel as they
        // end, instead of staying zombies for good: Horlo starts none itself.
        struct sigaction reap {};
        reap.sa_handler = SIG_IGN;
        reap.sa_flags = SA_NOCLDWAIT;
        sigemptyset(&reap.sa_mask);
        ::sigaction(SIGCHLD, &reap, nullptr);
    }
}

void ignoreWriteSignals() {
    // SIGPIPE's default action would end Horlo at the first console write
    // after a reader such as `head` or a logger has gone, and SIGXFSZ's at
    // the first write past a limit on file size (ulimit -f, LimitFSIZE=),
    // silently either way. Ignored, the write fails with EPIPE or EFBIG
    // instead: a failed write, which the cycle warns about and tries again.
    // Closing the terminal (SIGHUP) and Ctrl+C (SIGINT) still end it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace platform
