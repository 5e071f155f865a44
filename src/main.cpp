// Horlo: keeps config\QVSTimeLog.cs of a Tribes installation rewritten about
// once a second with the local date and time, for the game's scripts to read.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>

#include "clock_fields.h"
#include "cycle.h"
#include "platform.h"
#include "time_log.h"
#include "time_zone.h"

namespace {

constexpr char kBannerTitle[] = "< Quorvanstead :: Tribes time-output >";
constexpr char kBannerAddress[] = "<      www.quorvanstead.example      >";
static_assert(sizeof kBannerTitle == sizeof kBannerAddress, "the banner's lines are equally wide");

// Writes `lines` and then an empty line, each with a line end, flushing after
// every line end so that each line is on the console before anything else
// happens. Console failures are ignored: the next cycle does not depend on them.
void printText(std::FILE* stream, std::initializer_list<const char*> lines) {
    if (stream == stderr) {
        // Standard error is tied to standard output: nothing of it may be
        // left behind in a buffer to appear after the error.
        std::fflush(stdout);
    }
    for (const char* text : lines) {
        std::fputs(text, stream);
        std::fputc('\n', stream);
        std::fflush(stream);
    }
    std::fputc('\n', stream);
    std::fflush(stream);
}

void printBanner() {
    printText(stdout, {kBannerTitle, kBannerAddress});
}

void printStartReport(const ClockFields& fields) {
    const std::string report = "Horlo started at: " + fields.hour + ":" + fields.minute + ":" +
                               fields.second + " local time on " + fields.month + "-" + fields.day +
                               "-" + yearText(fields.year);
    printText(stdout, {report.c_str()});
}

void printWriteWarning() {
    printText(stderr, {" WARNING: Unable to write QVSTimeLog.cs!"});
}

void printSleepError() {
    printText(stderr, {" ERROR: Unable to wait between cycles!"});
}

// The error line, then what stood in the way, in the system's words.
void printOpenError(platform::OpenProblem problem) {
    const std::string why = " " + platform::describeOpenFailure(platform::kTimeLogPath, problem);
    printText(stderr, {" ERROR: Unable to open QVSTimeLog.cs!", why.c_str()});
}

// A TZ that names no zone gives another zone's time without a word from the
// C library: said once, at start.
void printTimeZoneWarning() {
    if (const std::optional<std::string> tz = platform::unusableTimeZone()) {
        const std::string warning =
            " WARNING: TZ=\"" + printableZone(*tz) + "\" " + platform::kUnusableZoneEffect;
        printText(stderr, {warning.c_str()});
    }
}

void showSetupNotice() {
    printText(
        stdout,
        {"* Application must be run from the \\Tribes\\ directory.",
         "* \\Tribes\\config\\QVSTimeLog.cs will be created automatically by this executable.",
         "* \\Tribes\\config\\QVSTimeLog.cs MUST exist before Tribes is started,",
         "  or the file cannot be executed by Tribes.",
         "* Be sure to specify the correct time zone in the \\Tribes\\config\\QVSTimeConfig.cs file!!"});
    platform::pauseForKey();
}

}  // namespace

int main() {
    platform::ignoreWriteSignals();
    platform::endOnStopSignals();
    printBanner();
    printTimeZoneWarning();
    bool startReported = false;
    // A run of failed writes is warned about once, on its first cycle.
    bool writeFailureWarned = false;
    // A file held by another program for a moment is tried again soon,
    // without a word: the game reading it is no fault.
    BusySpell busy;
    platform::OpenProblem openProblem;
    for (;;) {
        unsigned pauseMs = kCyclePauseMs;
        // A reading that cannot be converted leaves the file as it was.
        const std::optional<ClockFields> fields = readClockFields();
        if (fields) {
            const TimeLogResult result = writeTimeLog(*fields);
            const TimeLogOutcome outcome = result.outcome;
            // The clock is read only while the file is held.
            const std::uint32_t nowMs =
                outcome == TimeLogOutcome::fileInUse ? platform::monotonicMilliseconds() : 0;
            const NextStep step = nextStep(outcome, busy, nowMs);
            if (step == NextStep::giveUp) {
                openProblem = result.openProblem;
                break;
            }
            if (step == NextStep::retrySoon) {
                pauseMs = kBusyRetryMs;
            } else {
                const bool writeFailed = outcome == TimeLogOutcome::writeFailed;
                if (writeFailed && !writeFailureWarned) {
                    printWriteWarning();
                }
                writeFailureWarned = writeFailed;
                if (!startReported) {
                    printStartReport(*fields);
                    startReported = true;
                }
            }
        }
        if (!platform::sleepMilliseconds(pauseMs)) {
            // Going on would rewrite the file as fast as the machine can,
            // taking a whole core without a word: end instead, and say why.
            printSleepError();
            return 1;
        }
    }
    printOpenError(openProblem);
    showSetupNotice();
    return 1;
}
