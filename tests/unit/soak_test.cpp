// Months of cycles in a few seconds: the cycle's work without its pause,
// checking that nothing accumulates (open files, resident memory).
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "clock_fields.h"
#include "scratch_folder.h"
#include "time_log.h"

#ifdef _WIN32
#include <windows.h>
// psapi.h needs windows.h first.
#include <psapi.h>
#else
#include <fstream>
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kCycles = 100000;
constexpr int kWarmUpCycles = 10000;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // its quarantine holds freed memory on purpose
#else
constexpr bool kSanitized = false;
#endif

#ifdef _WIN32
std::size_t openHandles() {
    DWORD count = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &count);
    return count;
}

std::size_t residentBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    ::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters);
    return counters.WorkingSetSize;
}
#else
std::size_t openHandles() {
    std::size_t count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
        static_cast<void>(entry);
        ++count;
    }
    return count;
}

std::size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoul(line.substr(6)) * 1024;
        }
    }
    return 0;
}
#endif

bool cycle() {
    const std::optional<ClockFields> fields = readClockFields();
    return fields && writeTimeLog(*fields).outcome == TimeLogOutcome::written;
}

TEST(Soak, HundredThousandCyclesHoldNothing) {
    const fs::path saved = fs::current_path();
    const fs::path scratch = makeScratchFolder("horlo-soak");
    fs::create_directory(scratch / "config");
    fs::current_path(scratch);

    for (int i = 0; i < kWarmUpCycles; ++i) {
        ASSERT_TRUE(cycle());
    }
    const std::size_t handlesBefore = openHandles();
    const std::size_t residentBefore = residentBytes();
    int failures = 0;
    for (int i = kWarmUpCycles; i < kCycles; ++i) {
        failures += cycle() ? 0 : 1;
    }
    const std::size_t handlesAfter = openHandles();
    const std::size_t residentAfter = residentBytes();
    fs::current_path(saved);
    fs::remove_all(scratch);

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(handlesAfter, handlesBefore);
    std::printf("resident: %zu KiB after %d cycles, %zu KiB after %d\n", residentBefore / 1024,
                kWarmUpCycles, residentAfter / 1024, kCycles);
    if (!kSanitized) {
        // The allocator hands out at least 32 bytes, so a leak of anything
        // per cycle would show as megabytes; the slack is for pages first
        // touched late.
        EXPECT_LE(residentAfter, residentBefore + 256 * 1024);
    }
}

}  // namespace
