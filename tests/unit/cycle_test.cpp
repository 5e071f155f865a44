#include "cycle.h"

#include <gtest/gtest.h>

namespace {

constexpr unsigned kRetriesWithinLimit = kBusyLimitMs / kBusyRetryMs;

TEST(NextStep, CompletedRewritesPauseAndRefusedOpensGiveUp) {
    BusySpell spell;
    EXPECT_EQ(nextStep(TimeLogOutcome::written, spell), NextStep::pause);
    EXPECT_EQ(nextStep(TimeLogOutcome::writeFailed, spell), NextStep::pause);
    EXPECT_EQ(nextStep(TimeLogOutcome::openFailed, spell), NextStep::giveUp);
}

// A held file on the first cycle, or any later one, is retried for as long
// as the limit allows and no longer.
TEST(NextStep, AHeldFileIsRetriedUntilTheLimitThenGivenUp) {
    for (const TimeLogOutcome before : {TimeLogOutcome::written, TimeLogOutcome::writeFailed}) {
        for (const bool firstCycle : {true, false}) {
            SCOPED_TRACE(firstCycle ? "first cycle" : "later cycle");
            BusySpell spell;
            if (!firstCycle) {
                ASSERT_EQ(nextStep(before, spell), NextStep::pause);
            }
            for (unsigned retry = 1; retry <= kRetriesWithinLimit; ++retry) {
                ASSERT_EQ(nextStep(TimeLogOutcome::fileInUse, spell), NextStep::retrySoon)
                    << "retry " << retry;
                EXPECT_EQ(spell.waitedMs, retry * kBusyRetryMs);
            }
            EXPECT_EQ(nextStep(TimeLogOutcome::fileInUse, spell), NextStep::giveUp);
        }
    }
}

// The limit is for one spell: a rewrite that gets through ends it, and the
// next hold starts counting from nothing.
TEST(NextStep, ARewriteEndsTheSpell) {
    for (const TimeLogOutcome through : {TimeLogOutcome::written, TimeLogOutcome::writeFailed}) {
        BusySpell spell;
        for (unsigned retry = 1; retry < kRetriesWithinLimit; ++retry) {
            ASSERT_EQ(nextStep(TimeLogOutcome::fileInUse, spell), NextStep::retrySoon);
        }
        EXPECT_EQ(nextStep(through, spell), NextStep::pause);
        EXPECT_EQ(spell.waitedMs, 0U);
        for (unsigned retry = 1; retry <= kRetriesWithinLimit; ++retry) {
            ASSERT_EQ(nextStep(TimeLogOutcome::fileInUse, spell), NextStep::retrySoon);
        }
        EXPECT_EQ(nextStep(TimeLogOutcome::fileInUse, spell), NextStep::giveUp);
    }
}

// A file that is held and then refused (say, config removed meanwhile) is a
// setup error at once, not after the limit.
TEST(NextStep, ARefusedOpenDuringASpellGivesUpAtOnce) {
    BusySpell spell;
    ASSERT_EQ(nextStep(TimeLogOutcome::fileInUse, spell), NextStep::retrySoon);
    EXPECT_EQ(nextStep(TimeLogOutcome::openFailed, spell), NextStep::giveUp);
}

}  // namespace
