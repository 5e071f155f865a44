// Test helper for the Linux launcher's cases: stands in for a Tribes server
// started by tribes-with-horlo. In its working folder it records, in
// stand-in-server.txt, one line each, with bytes in hex:
//   whole yes|no    whether config/QVSTimeLog.cs was whole when it started
//   arg HEX         each argument, in order
//   ready           once it catches the stop signals
//   input HEX       each line read from standard input
//   signal N        the stop signal that ended it (SIGTERM, SIGINT, SIGHUP)
// A line "exit N" on standard input ends it with status N; a stop signal
// ends it by that signal, after the record.
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform.h"
#include "time_log.h"

namespace {

volatile std::sig_atomic_t stoppedBy = 0;

void noteStop(int signal) {
    stoppedBy = signal;
}

void record(std::FILE* out, const char* what, const std::string& bytes) {
    std::fprintf(out, "%s ", what);
    for (const char c : bytes) {
        std::fprintf(out, "%02x", static_cast<unsigned char>(c));
    }
    std::fputc('\n', out);
    std::fflush(out);
}

}  // namespace

int main(int argc, char** argv) {
    std::FILE* out = std::fopen("stand-in-server.txt", "w");
    if (out == nullptr) {
        return 2;
    }
    const platform::FileLook look = platform::lookAtFile(platform::kTimeLogPath, 4096);
    std::fprintf(out, "whole %s\n",
                 look.unreadable.empty() && isWholeTimeLog(look.bytes) ? "yes" : "no");
    for (int i = 1; i < argc; ++i) {
        record(out, "arg", argv[i]);
    }
    std::fflush(out);
    // No SA_RESTART: a stop ends the read of standard input at once.
    struct sigaction stop {};
    stop.sa_handler = noteStop;
    sigemptyset(&stop.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &stop, nullptr);
    }
    std::fputs("ready\n", out);
    std::fflush(out);
    std::string line;
    bool open = true;
    while (stoppedBy == 0) {
        char c = 0;
        const ssize_t got = open ? ::read(STDIN_FILENO, &c, 1) : -1;
        if (got == 0) {
            open = false;  // no more input: wait for a stop
        }
        if (!open) {
            const timespec nap{0, 50000000};
            ::nanosleep(&nap, nullptr);
            continue;
        }
        if (got < 0) {
            continue;  // EINTR: the loop looks at the stop
        }
        if (c != '\n') {
            line += c;
            continue;
        }
        record(out, "input", line);
        if (line.compare(0, 5, "exit ") == 0) {
            std::fclose(out);
            return static_cast<int>(std::strtol(line.c_str() + 5, nullptr, 10));
        }
        line.clear();
    }
    std::fprintf(out, "signal %d\n", static_cast<int>(stoppedBy));
    std::fclose(out);
    std::signal(stoppedBy, SIG_DFL);
    std::raise(stoppedBy);
    return 1;
}
