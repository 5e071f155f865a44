#include "cycle.h"

NextStep nextStep(TimeLogOutcome outcome, BusySpell& spell) {
    switch (outcome) {
        case TimeLogOutcome::fileInUse:
            if (spell.waitedMs + kBusyRetryMs > kBusyLimitMs) {
                return NextStep::giveUp;
            }
            spell.waitedMs += kBusyRetryMs;
            return NextStep::retrySoon;
        case TimeLogOutcome::openFailed:
            return NextStep::giveUp;
        case TimeLogOutcome::written:
        case TimeLogOutcome::writeFailed:
            break;
    }
    spell = BusySpell{};
    return NextStep::pause;
}
