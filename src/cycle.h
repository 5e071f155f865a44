// How the publishing cycle goes on after one rewrite of the file.
#pragma once

#include <cstdint>

#include "time_log.h"

/// The pause after a cycle's work.
constexpr unsigned kCyclePauseMs = 1000;

/// The pause before trying again to open a file that another program holds.
constexpr unsigned kBusyRetryMs = 50;

/// How long the file may stay held by other programs before Horlo gives up
/// and takes the failure path: far longer than a game's or a virus
/// scanner's read of a small file, and short enough that a program that
/// keeps the file locked is reported within seconds.
constexpr unsigned kBusyLimitMs = 10000;

/// What the loop does next.
enum class NextStep {
    pause,      ///< the cycle is done: pause kCyclePauseMs
    retrySoon,  ///< the file is held: pause kBusyRetryMs, then a new cycle
    giveUp,     ///< the failure path
};

/// A spell of opens that met the file held by another program, timed from
/// its first such open. Not `held` when the last open was not held up.
struct BusySpell {
    bool held = false;
    std::uint32_t sinceMs = 0;  ///< the monotonic clock at the spell's first open
};

/// Decides the next step from a rewrite's outcome at `nowMs` on a monotonic
/// clock of milliseconds (which may wrap), and keeps `spell` up to date: a
/// held file is tried again until the spell would last past kBusyLimitMs,
/// however long the opens and pauses took; any other failed open gives up
/// at once.
NextStep nextStep(TimeLogOutcome outcome, BusySpell& spell, std::uint32_t nowMs);
