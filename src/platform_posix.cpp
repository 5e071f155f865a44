// The platform layer on POSIX systems.
#include "platform.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <iterator>

namespace platform {

const char kTimeLogPath[] = "config/QVSTimeLog.cs";

OpenedFile openForRewrite(const char* path) {
    // Horlo may run with more rights than whoever can write the config
    // folder, so it writes nothing but a plain file of its own there:
    // - O_NOFOLLOW: a symbolic link in the file's place fails the open
    //   rather than sending the rewrite to wherever it points;
    // - O_NONBLOCK: a FIFO without a reader fails at once instead of
    //   blocking the cycle (on a plain file the flag changes nothing);
    // - no O_TRUNC: the file is written over in place and cut to length
    //   only at the end, so that a reader always finds whole lines; and a
    //   FIFO, a device or a second name of another file (a hard link) is
    //   left as it was.
    // POSIX has no share modes, so no failure here is a passing hold.
    // 0666 less the umask, as any program that creates a plain file.
    const int fd =
        ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return {kNoFile, OpenFailure::refused};
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        ::close(fd);
        return {kNoFile, OpenFailure::refused};
    }
    return {fd, OpenFailure::none, static_cast<std::uint64_t>(info.st_size)};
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

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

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

// The signals that end Horlo from a terminal or from outside while the
// pause waits.
constexpr int kPauseStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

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
    struct sigaction before[std::size(kPauseStopSignals)];
};

/// Blocks the stop signals that are not ignored and has notePauseStop catch
/// them; an ignored one (nohup) stays ignored.
CaughtStops catchStops() {
    CaughtStops caught{};
    sigemptyset(&caught.signals);
    for (std::size_t i = 0; i < std::size(kPauseStopSignals); ++i) {
        ::sigaction(kPauseStopSignals[i], nullptr, &caught.before[i]);
        if (caught.before[i].sa_handler != SIG_IGN) {
            sigaddset(&caught.signals, kPauseStopSignals[i]);
        }
    }
    ::sigprocmask(SIG_BLOCK, &caught.signals, &caught.maskBefore);
    struct sigaction note {};
    note.sa_handler = notePauseStop;
    sigemptyset(&note.sa_mask);
    for (int signal : kPauseStopSignals) {
        if (sigismember(&caught.signals, signal) == 1) {
            ::sigaction(signal, &note, nullptr);
        }
    }
    return caught;
}

/// Puts the actions and the mask back; a stop that was caught then takes
/// its course, as it would have without the pause.
void releaseStops(const CaughtStops& caught) {
    for (std::size_t i = 0; i < std::size(kPauseStopSignals); ++i) {
        ::sigaction(kPauseStopSignals[i], &caught.before[i], nullptr);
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
    // Without a terminal nobody can press a key.
    termios saved{};
    if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved) != 0) {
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
    if (::getpid() == 1) {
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
