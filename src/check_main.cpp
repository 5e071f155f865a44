// horlo-check: is config/QVSTimeLog.cs below the working folder whole and
// written within the last few seconds? For health checks, probes and
// scripts that start the game only once the file is there.
//
//   horlo-check [SECONDS]
//
// Exit status 0, printing nothing, when the file is whole and at most
// SECONDS old (default kDefaultAgeLimit); 1 with one line on standard error
// saying what is wrong when it is not; 2 for a bad argument. It only reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform.h"
#include "time_log.h"

namespace {

/// Five one-second cycles: a Horlo that misses that many is stuck, not slow.
constexpr std::int64_t kDefaultAgeLimit = 5;

/// A day: far more than any probe waits.
constexpr std::int64_t kLargestAgeLimit = 86400;

/// Far more than a whole file, so that a longer one is seen to be longer.
constexpr std::size_t kReadLimit = 4096;

/// The age limit in `text`: whole seconds from 1 to kLargestAgeLimit, or -1.
std::int64_t parseAgeLimit(const char* text) {
    std::int64_t seconds = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || seconds > kLargestAgeLimit) {
            return -1;
        }
        seconds = seconds * 10 + (*c - '0');
    }
    return *text != '\0' && seconds >= 1 && seconds <= kLargestAgeLimit ? seconds : -1;
}

int notFresh(const std::string& what) {
    std::fprintf(stderr, "%s %s\n", platform::kTimeLogPath, what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t limit = argc == 2 ? parseAgeLimit(argv[1]) : kDefaultAgeLimit;
    if (argc > 2 || limit < 0) {
        std::fprintf(stderr, "usage: horlo-check [SECONDS]   (SECONDS: 1 to %lld, default %lld)\n",
                     static_cast<long long>(kLargestAgeLimit),
                     static_cast<long long>(kDefaultAgeLimit));
        return 2;
    }
    const platform::FileLook look = platform::lookAtFile(platform::kTimeLogPath, kReadLimit);
    if (!look.found) {
        return notFresh("is missing");
    }
    if (!look.unreadable.empty()) {
        return notFresh("cannot be read: " + look.unreadable);
    }
    if (!isWholeTimeLog(look.bytes)) {
        return notFresh("is not whole (" + std::to_string(look.bytes.size()) + " bytes)");
    }
    if (look.ageSeconds > limit) {
        return notFresh("is " + std::to_string(look.ageSeconds) + " seconds old");
    }
    if (-look.ageSeconds > limit) {
        return notFresh("was written " + std::to_string(-look.ageSeconds) +
                        " seconds ahead of the clock");
    }
    return 0;
}
