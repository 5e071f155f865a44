// One cycle's local time as the text fields that Horlo publishes.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

/// One reading of the local wall clock. Every field comes from the same
/// conversion, so the fields always agree with one another.
struct ClockFields {
    std::string hour;      ///< "00" to "23", 24-hour clock
    std::string minute;    ///< "00" to "59"
    std::string second;    ///< "00" to "59"
    std::string day;       ///< "01" to "31"
    std::string month;     ///< "01" to "12"
    std::int32_t year{};   ///< the full year, such as 2001
    std::string meridiem;  ///< "AM" for the hours 0 to 11, "PM" for 12 to 23
};

/// `value` (0 to 99) in decimal, with a leading "0" below 10.
std::string twoDigitText(int value);

/// `year` in decimal, in full: the one way the year is written, in the file
/// and on the console.
std::string yearText(std::int32_t year);

/// The fields of a local broken-down time.
ClockFields clockFieldsFromTm(const std::tm& local);

/// Converts a calendar time to local broken-down time in the zone that the
/// C library uses (TZ where set, else the system's setting), looked up anew
/// on every call. Returns false and leaves `local` alone when the time
/// cannot be converted.
bool toLocalTime(std::time_t when, std::tm& local);

/// Reads the clock once and converts it once to local time. Empty when the
/// reading cannot be converted; never a half-filled record.
std::optional<ClockFields> readClockFields();
