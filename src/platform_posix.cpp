// The platform layer on POSIX systems.
#include "platform.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>

namespace platform {

const char kTimeLogPath[] = "config/QVSTimeLog.cs";

FileId openForRewrite(const char* path) {
    // 0666 less the umask, as any program that creates a plain file.
    return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

bool writeOnce(FileId file, const char* bytes, std::size_t size) {
    const ssize_t written = ::write(static_cast<int>(file), bytes, size);
    return written >= 0 && static_cast<std::size_t>(written) == size;
}

bool closeFile(FileId file) {
    return ::close(static_cast<int>(file)) == 0;
}

bool toLocalTime(std::time_t when, std::tm& local) {
    // localtime, unlike localtime_r, looks at the zone on every call, so a
    // change of the machine's zone shows without a restart. The program has
    // one thread and copies the result out at once.
    const std::tm* converted = std::localtime(&when);
    if (converted == nullptr) {
        return false;
    }
    local = *converted;
    return true;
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

}  // namespace platform
