// What the C libraries make of the TZ variable, as far as telling a zone
// that they cannot read from one that they can.
#pragma once

#include <string>
#include <string_view>

/// True when `tz` begins as a POSIX zone rule that glibc reads (a name of
/// three or more letters, or one in angle brackets, then an offset from
/// UTC: "EST5EDT", "<+0530>-5:30", "JST-9"). glibc gives UTC for a TZ that
/// names no zone file and does not begin so.
bool startsWithPosixZoneRule(std::string_view tz);

/// True when `tz` is a zone as the Windows C runtime reads TZ: three
/// letters, then optionally an offset in hours from UTC ("5", "-9",
/// "+5:30"), and after one a second three-letter name that turns on
/// daylight saving ("EST5EDT"). The runtime reads anything else too, but as
/// nonsense: "Asia/Tokyo" becomes UTC, "<+0530>-5:30" 530 hours west.
bool isWindowsZoneRule(std::string_view tz);

/// TZ's value as the console may show it between double quotes: printable
/// ASCII as it is, a double quote, a backslash and any other byte as \xNN.
std::string printableZone(std::string_view tz);
