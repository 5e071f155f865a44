// Test helper for the container cases: stands in for a Tribes server under
// Wine in the container beside Horlo's. In its working folder, the shared
// Tribes folder, it waits for config/QVSTimeLog.cs and then reads it every
// 10 ms, as the game's scripts execute it, recording each read in
// stand-in-reads.txt as one line: the time of the read (UTC, seconds since
// 1970 with milliseconds), a space, and the bytes read in hex. As its
// container's first process it ends on SIGTERM or SIGINT itself, with 0.
#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <ctime>

namespace {

volatile std::sig_atomic_t stopped = 0;

void noteStop(int /*signal*/) {
    stopped = 1;
}

}  // namespace

int main() {
    struct sigaction stop {};
    stop.sa_handler = noteStop;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);
    std::FILE* record = std::fopen("stand-in-reads.txt", "w");
    if (record == nullptr) {
        return 2;
    }
    const timespec pause{0, 10000000};
    while (stopped == 0) {
        const int file = ::open("config/QVSTimeLog.cs", O_RDONLY | O_CLOEXEC);
        if (file >= 0) {
            unsigned char bytes[4096];
            std::size_t size = 0;
            ssize_t got = 0;
            while (size < sizeof bytes &&
                   (got = ::read(file, bytes + size, sizeof bytes - size)) > 0) {
                size += static_cast<std::size_t>(got);
            }
            ::close(file);
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            std::fprintf(record, "%lld.%03ld ", static_cast<long long>(now.tv_sec),
                         now.tv_nsec / 1000000);
            for (std::size_t i = 0; i < size; ++i) {
                std::fprintf(record, "%02x", bytes[i]);
            }
            std::fputc('\n', record);
            std::fflush(record);
        }
        ::nanosleep(&pause, nullptr);
    }
    return std::fclose(record) == 0 ? 0 : 2;
}
