#include "time_zone.h"

#include <gtest/gtest.h>

namespace {

// What glibc makes of a TZ that names no zone file: a rule when it begins
// with a name and an offset, else UTC.
TEST(PosixZoneRule, ANameAndAnOffsetBeginARuleAndNothingElseDoes) {
    for (const char* rule : {"EST5EDT", "JST-9", "<+0530>-5:30", "CET-1CEST,M3.5.0,M10.5.0/3",
                             "UTC0", "GMT+5", "<-03>3", "ABC1junk"}) {
        EXPECT_TRUE(startsWithPosixZoneRule(rule)) << rule;
    }
    for (const char* nothing : {"", "Europe/Berln", "Europe", "FOO", "AB5", "<+05>", "<ab>5",
                                "<+0530-5", "5EST", "EST+", "EST-x", "Asia/Tokyo"}) {
        EXPECT_FALSE(startsWithPosixZoneRule(nothing)) << nothing;
    }
}

// The Windows C runtime's own form: three letters, an offset in hours, and
// a daylight-saving name after it.
TEST(WindowsZoneRule, OnlyTheRuntimesOwnFormIsAZone) {
    for (const char* zone :
         {"EST5EDT", "JST-9", "UTC", "GMT0", "IST-5:30", "PST+8PDT", "ABC1:02:03"}) {
        EXPECT_TRUE(isWindowsZoneRule(zone)) << zone;
    }
    for (const char* nonsense : {"", "Asia/Tokyo", "Europe", "<+0530>-5:30", "EST5ED", "ES5",
                                 "EST123", "EST5:", "EST5EDTX", "EST5:1:2:3", "EST-"}) {
        EXPECT_FALSE(isWindowsZoneRule(nonsense)) << nonsense;
    }
}

TEST(PrintableZone, ShowsOnlyPrintableAsciiAsItIs) {
    EXPECT_EQ(printableZone("Europe/Berln"), "Europe/Berln");
    EXPECT_EQ(printableZone(std::string("a\x01\"\\\xE9z", 6)), "a\\x01\\x22\\x5C\\xE9z");
}

}  // namespace
