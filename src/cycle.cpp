/*
 * Maps a rewrite's outcome to the loop's next step, timing holds through the caller's spell.
 */
#include "cycle.h"

NextStep nextStep(TimeLogOutcome outcome, BusySpell& spell, std::uint32_t nowMs) {
    switch (outcome) {
        case TimeLogOutcome::fileInUse:
            if (!spell.held) {
                spell = {true, nowMs};
            }
            // Unsigned arithmetic: the difference is right across a wrap.
            if (static_cast<std::uint32_t>(nowMs - spell.sinceMs) + kBusyRetryMs > kBusyLimitMs) {
                // 9950 ms into the spell still retries; 9951 gives up.
                return NextStep::giveUp;
            }
            return NextStep::retrySoon;
        case TimeLogOutcome::openFailed:
            return NextStep::giveUp;
        case TimeLogOutcome::written:
        case TimeLogOutcome::writeFailed:
            break;
    }
    // Even a failed write means the file opened, so the hold is over.
    spell = BusySpell{};
    return NextStep::pause;
}
