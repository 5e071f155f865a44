#include "cycle.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(NextStep, CompletedRewritesPauseAndRefusedOpensGiveUp) {
    BusySpell spell;
    EXPECT_EQ(nextStep(TimeLogOutcome::written, spell, 0), NextStep::pause);
    EXPECT_EQ(nextStep(TimeLogOutcome::writeFailed, spell, 0), NextStep::pause);
    EXPECT_EQ(nextStep(TimeLogOutcome::openFailed, spell, 0), NextStep::giveUp);
}

// A held file, on the first cycle or a later one, is retried until the time
// since the spell's first held open would pass the limit, and no longer:
// the limit is time, whatever the opens and pauses really took. The clocks
// start anywhere, also just before the monotonic count wraps.
TEST(NextStep, AHeldFileIsRetriedForTheLimitsTimeThenGivenUp) {
    for (const std::uint32_t start : {0U, 123456U, UINT32_MAX - 3000U}) {
        for (const unsigned step : {kBusyRetryMs, 7U, 900U}) {
            SCOPED_TRACE(testing::Message() << "start " << start << ", " << step << " ms apart");
            BusySpell spell;
            ASSERT_EQ(nextStep(TimeLogOutcome::written, spell, start - 1000), NextStep::pause);
            unsigned elapsed = 0;
            for (; elapsed + kBusyRetryMs <= kBusyLimitMs; elapsed += step) {
                ASSERT_EQ(nextStep(TimeLogOutcome::fileInUse, spell, start + elapsed),
                          NextStep::retrySoon)
                    << elapsed << " ms into the spell";
            }
            EXPECT_EQ(nextStep(TimeLogOutcome::fileInUse, spell, start + elapsed), NextStep::giveUp)
                << elapsed << " ms into the spell";
        }
    }
}

// The limit is for one spell: a rewrite that gets through ends it, and the
// next hold is timed from its own first open.
TEST(NextStep, ARewriteEndsTheSpell) {
    for (const TimeLogOutcome through : {TimeLogOutcome::written, TimeLogOutcome::writeFailed}) {
        BusySpell spell;
        ASSERT_EQ(nextStep(TimeLogOutcome::fileInUse, spell, 0), NextStep::retrySoon);
        ASSERT_EQ(nextStep(TimeLogOutcome::fileInUse, spell, kBusyLimitMs - kBusyRetryMs),
                  NextStep::retrySoon);
        EXPECT_EQ(nextStep(through, spell, kBusyLimitMs), NextStep::pause);
        EXPECT_FALSE(spell.held);
        const std::uint32_t next = kBusyLimitMs + 5000;
        ASSERT_EQ(nextStep(TimeLogOutcome::fileInUse, spell, next), NextStep::retrySoon);
        ASSERT_EQ(nextStep(TimeLogOutcome::fileInUse, spell, next + kBusyLimitMs - kBusyRetryMs),
                  NextStep::retrySoon);
        EXPECT_EQ(nextStep(TimeLogOutcome::fileInUse, spell, next + kBusyLimitMs),
                  NextStep::giveUp);
    }
}

// A file that is held and then refused (say, config removed meanwhile) is a
// setup error at once, not after the limit.
TEST(NextStep, ARefusedOpenDuringASpellGivesUpAtOnce) {
    BusySpell spell;
    ASSERT_EQ(nextStep(TimeLogOutcome::fileInUse, spell, 0), NextStep::retrySoon);
    EXPECT_EQ(nextStep(TimeLogOutcome::openFailed, spell, kBusyRetryMs), NextStep::giveUp);
}

}  // namespace
