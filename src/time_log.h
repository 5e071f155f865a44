// The time-log script file that Tribes executes: config\QVSTimeLog.cs.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "clock_fields.h"
#include "platform.h"

constexpr std::size_t kTimeLogLineCount = 14;

/// The file's fourteen lines, each ending in CR LF.
using TimeLogLines = std::array<std::string, kTimeLogLineCount>;

/// The lines of the file for one reading of the clock.
TimeLogLines timeLogLines(const ClockFields& fields);

/// True when `bytes` are fourteen lines as Horlo writes them, each of them
/// whole with a value of the right form (four-digit years only). The lines
/// need not come from one reading: a reader during a rewrite finds this
/// cycle's first lines and the last one's others, which is whole too.
bool isWholeTimeLog(std::string_view bytes);

/// What became of one rewrite of the file.
enum class TimeLogOutcome {
    written,      ///< opened, all fourteen lines written, closed
    openFailed,   ///< not opened: nothing written, the file left as it was
    fileInUse,    ///< not opened, because another program holds the file for
                  ///< now: nothing written, the file left as it was
    writeFailed,  ///< opened, but a write, the cut or the close failed: the
                  ///< lines before the failed one are new, the rest as before
};

/// What became of one rewrite, and what stood in the way of an open that
/// failed (openFailed, fileInUse).
struct TimeLogResult {
    TimeLogOutcome outcome = TimeLogOutcome::written;
    platform::OpenProblem openProblem;
};

/// Creates the file below the working directory or writes over it in place,
/// its fourteen lines with one write each from its start, cuts off what an
/// older, longer file left beyond them and closes it. After a failed write
/// nothing more is written or cut; the file is closed in every case.
TimeLogResult writeTimeLog(const ClockFields& fields);
