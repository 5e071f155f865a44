// What one publishing cycle's work costs, without the pause: the clock
// reading, the fourteen lines, and the rewrite of the file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "clock_fields.h"
#include "time_log.h"

namespace {

namespace fs = std::filesystem;

void BM_TwoDigitText(benchmark::State& state) {
    int value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(twoDigitText(value));
        value = (value + 1) % 60;
    }
}
BENCHMARK(BM_TwoDigitText);

void BM_ReadClockFields(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(readClockFields());
    }
}
BENCHMARK(BM_ReadClockFields);

void BM_TimeLogLines(benchmark::State& state) {
    const ClockFields fields{"14", "05", "09", "03", "07", 2001, "PM"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(timeLogLines(fields));
    }
}
BENCHMARK(BM_TimeLogLines);

// A whole cycle's work in a scratch Tribes folder.
void BM_Cycle(benchmark::State& state) {
    const fs::path saved = fs::current_path();
    const fs::path scratch = fs::temp_directory_path() / "horlo-bench-cycle";
    fs::create_directories(scratch / "config");
    fs::current_path(scratch);
    for (auto _ : state) {
        const std::optional<ClockFields> fields = readClockFields();
        if (!fields || writeTimeLog(*fields).outcome != TimeLogOutcome::written) {
            state.SkipWithError("the cycle did not write the file");
            break;
        }
    }
    fs::current_path(saved);
    fs::remove_all(scratch);
}
BENCHMARK(BM_Cycle);

}  // namespace

BENCHMARK_MAIN();
