#include "clock_fields.h"

#include "platform.h"

std::string twoDigitText(int value) {
    std::string text;
    if (value < 10) {
        text += '0';
    }
    text += std::to_string(value);
    return text;
}

std::string yearText(std::int32_t year) {
    return std::to_string(year);
}

ClockFields clockFieldsFromTm(const std::tm& local) {
    ClockFields fields;
    fields.hour = twoDigitText(local.tm_hour);
    fields.minute = twoDigitText(local.tm_min);
    fields.second = twoDigitText(local.tm_sec);
    fields.day = twoDigitText(local.tm_mday);
    fields.month = twoDigitText(local.tm_mon + 1);
    fields.year = local.tm_year + 1900;
    fields.meridiem = local.tm_hour < 12 ? "AM" : "PM";
    return fields;
}

bool toLocalTime(std::time_t when, std::tm& local) {
    // The zone as it is now, so that a change of the machine's zone shows
    // without a restart: glibc's localtime, unlike localtime_r, reads
    // /etc/localtime again when it has changed; the Windows C runtime needs
    // telling (it honours TZ, such as "EST5EDT", and otherwise the system's
    // zone). localtime's result lives in storage that the next call
    // overwrites: the program has one thread and copies the result out at
    // once.
    platform::followTimeZone();
    const std::tm* converted = std::localtime(&when);
    if (converted == nullptr) {
        return false;
    }
    local = *converted;
    return true;
}

std::optional<ClockFields> readClockFields() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || !toLocalTime(now, local)) {
        return std::nullopt;
    }
    return clockFieldsFromTm(local);
}
