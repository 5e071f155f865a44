// The platform layer on POSIX systems.
#include "platform.h"

#include <fcntl.h>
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

void sleepMilliseconds(unsigned milliseconds) {
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

namespace {

void writeToConsole(const char* text, std::size_t size) {
    // The pause stands in for the interpreter's own, which prints its prompt
    // itself; a failed console write changes nothing.
    const ssize_t ignored = ::write(STDOUT_FILENO, text, size);
    static_cast<void>(ignored);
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

    termios oneKey = saved;
    oneKey.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    oneKey.c_cc[VMIN] = 1;
    oneKey.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &oneKey) == 0) {
        char key = 0;
        while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
        }
    }
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    writeToConsole("\n", 1);
}

void ignoreBrokenConsolePipes() {
    // SIGPIPE's default action would end Horlo at the first console write
    // after a reader such as `head` or a logger has gone; ignored, the
    // write fails with EPIPE instead. Closing the terminal (SIGHUP) and
    // Ctrl+C (SIGINT) still end it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace platform
