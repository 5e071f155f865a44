#include "time_log.h"

#include <cstdint>
#include <string>

#include "platform.h"

namespace {

constexpr char kLineEnd[] = "\r\n";

std::string line(std::string text) {
    text += kLineEnd;
    return text;
}

std::string assignment(const char* variable, const std::string& value) {
    return line(std::string("$QVS::") + variable + " = \"" + value + "\";");
}

/// `bytes` with each quoted value's digits as "0" and its "PM" as "AM": the
/// same for every whole file of the same length.
std::string valueShape(std::string_view bytes) {
    std::string shape(bytes);
    bool quoted = false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '"') {
            quoted = !quoted;
        } else if (quoted && shape[i] >= '0' && shape[i] <= '9') {
            shape[i] = '0';
        } else if (quoted && shape[i] == 'P' && i + 1 < shape.size() && shape[i + 1] == 'M') {
            shape[i] = 'A';
        }
    }
    return shape;
}

}  // namespace

TimeLogLines timeLogLines(const ClockFields& fields) {
    const std::string year = yearText(fields.year);
    return {
        line("// Tribes formatted Time output."),
        line(""),
        line("// Time/Date format used for IP logging."),
        assignment("Time", fields.hour + ":" + fields.minute),
        assignment("Date", year + "-" + fields.month + "-" + fields.day),
        line(""),
        line("// Individual Time/Date components for ease of use."),
        assignment("Hour", fields.hour),
        assignment("Min", fields.minute),
        assignment("Sec", fields.second),
        assignment("AMPM", fields.meridiem),
        assignment("Day", fields.day),
        assignment("Month", fields.month),
        assignment("Year", year),
    };
}

bool isWholeTimeLog(std::string_view bytes) {
    // The shape of any file with a four-digit year, from the lines
    // themselves: what a whole file looks like is said in one place.
    static const std::string kShape = [] {
        std::string file;
        for (const std::string& text : timeLogLines({"00", "00", "00", "01", "01", 2000, "AM"})) {
            file += text;
        }
        return valueShape(file);
    }();
    return bytes.size() == kShape.size() && valueShape(bytes) == kShape;
}

namespace {

TimeLogResult rewrite(const TimeLogLines& lines) {
    const platform::OpenedFile opened = platform::openForRewrite(platform::kTimeLogPath);
    switch (opened.failure) {
        case platform::OpenFailure::none:
            break;
        case platform::OpenFailure::inUse:
            return {TimeLogOutcome::fileInUse, opened.problem};
        case platform::OpenFailure::refused:
            return {TimeLogOutcome::openFailed, opened.problem};
    }
    const platform::FileId file = opened.file;
    // The lines are written over the last cycle's, one write each, and the
    // file keeps its length meanwhile: a reader finds this cycle's first
    // lines and the last one's others, whole lines either way, never an
    // empty or a short file. What was left beyond the new end is cut off
    // last; a steady cycle, whose length never changes, needs no cut.
    std::uint64_t written = 0;
    bool intact = true;
    for (const std::string& text : lines) {
        intact = platform::writeOnce(file, text.data(), text.size());
        if (!intact) {
            break;
        }
        written += text.size();
    }
    if (intact && opened.length > written) {
        intact = platform::cutFile(file, written);
    }
    const bool closed = platform::closeFile(file);
    return {intact && closed ? TimeLogOutcome::written : TimeLogOutcome::writeFailed, {}};
}

}  // namespace

TimeLogResult writeTimeLog(const ClockFields& fields) {
    const TimeLogLines lines = timeLogLines(fields);
    // A stop asked for meanwhile (systemctl stop, Ctrl+C, a closed terminal)
    // takes effect once the file is closed, so that it never cuts it short.
    const platform::HeldSignals held = platform::holdStopSignals();
    const TimeLogResult result = rewrite(lines);
    platform::releaseStopSignals(held);
    return result;
}
