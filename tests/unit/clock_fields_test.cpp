/*
 * Checks how a calendar time becomes a clock record: toLocalTime breaks it down in the zone in
 * force, clockFieldsFromTm turns that into padded text, and readClockFields does the same for the
 * current moment. The plain tests feed hand-built broken-down times, so no zone matters to them.
 * The TimeZone tests change TZ, which the whole process shares, so each calls use() before
 * converting, and the fixture puts the old value back afterwards.
 */
#include "clock_fields.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace {

// Padding stops between 9 and 10, so both sides of that step are checked.
TEST(TwoDigitText, PadsBelowTenOnly) {
    EXPECT_EQ(twoDigitText(0), "00");
    EXPECT_EQ(twoDigitText(9), "09");
    EXPECT_EQ(twoDigitText(10), "10");
    EXPECT_EQ(twoDigitText(59), "59");
    EXPECT_EQ(twoDigitText(99), "99");
}

// std::tm counts years from 1900 and months from 0, so July 2001 is stored as tm_year 101 and
// tm_mon 6. Nothing is normalised, and the weekday, day of the year and daylight-saving flag stay
// zero, so the result suits only code that reads the six fields set here.
std::tm brokenDown(int year, int month, int day, int hour, int minute, int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    return local;
}

struct FieldsCase {
    const char* name;
    std::tm local;
    ClockFields expected;
};

TEST(ClockFieldsFromTm, MapsEveryField) {
    // The hour stays on the 24-hour clock beside the meridiem: 13:00 gives "13" with PM, and
    // midnight gives "00", not "12". AM turns to PM between 11:59:59 and 12:00:00.
    const FieldsCase cases[] = {
        {"midnight", brokenDown(2001, 7, 3, 0, 0, 0), {"00", "00", "00", "03", "07", 2001, "AM"}},
        {"09:05:07", brokenDown(2001, 7, 3, 9, 5, 7), {"09", "05", "07", "03", "07", 2001, "AM"}},
        {"11:59:59",
         brokenDown(2001, 7, 3, 11, 59, 59),
         {"11", "59", "59", "03", "07", 2001, "AM"}},
        {"noon", brokenDown(2001, 7, 3, 12, 0, 0), {"12", "00", "00", "03", "07", 2001, "PM"}},
        {"12:59:59",
         brokenDown(2001, 7, 3, 12, 59, 59),
         {"12", "59", "59", "03", "07", 2001, "PM"}},
        {"13:00:00", brokenDown(2001, 7, 3, 13, 0, 0), {"13", "00", "00", "03", "07", 2001, "PM"}},
        {"23:59:59",
         brokenDown(2001, 7, 3, 23, 59, 59),
         {"23", "59", "59", "03", "07", 2001, "PM"}},
        {"1 January", brokenDown(2026, 1, 1, 8, 0, 0), {"08", "00", "00", "01", "01", 2026, "AM"}},
        {"30 September",
         brokenDown(2026, 9, 30, 8, 0, 0),
         {"08", "00", "00", "30", "09", 2026, "AM"}},
        {"1 October", brokenDown(2026, 10, 1, 8, 0, 0), {"08", "00", "00", "01", "10", 2026, "AM"}},
        {"31 December",
         brokenDown(2026, 12, 31, 8, 0, 0),
         {"08", "00", "00", "31", "12", 2026, "AM"}},
        {"year 2001", brokenDown(2001, 1, 1, 0, 0, 0), {"00", "00", "00", "01", "01", 2001, "AM"}},
        {"five-digit year",
         brokenDown(10000, 1, 1, 0, 0, 0),
         {"00", "00", "00", "01", "01", 10000, "AM"}},
    };
    for (const FieldsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ClockFields actual = clockFieldsFromTm(c.local);
        EXPECT_EQ(actual.hour, c.expected.hour);
        EXPECT_EQ(actual.minute, c.expected.minute);
        EXPECT_EQ(actual.second, c.expected.second);
        EXPECT_EQ(actual.day, c.expected.day);
        EXPECT_EQ(actual.month, c.expected.month);
        EXPECT_EQ(actual.year, c.expected.year);
        EXPECT_EQ(actual.meridiem, c.expected.meridiem);
    }
}

// Sets the zone the C library converts with, for one test.
class TimeZone : public ::testing::Test {
protected:
    // Changing the variable alone is not enough: tzset makes the C library read TZ again, and a
    // conversion may otherwise keep using the earlier zone.
    static void use(const char* zone) {
#ifdef _WIN32
        _putenv_s("TZ", zone);
        _tzset();
#else
        setenv("TZ", zone, 1);
        tzset();
#endif
    }

    void SetUp() override {
        const char* saved = std::getenv("TZ");
        hadZone_ = saved != nullptr;
        // Copied into a string because a later change to the environment may invalidate the
        // pointer getenv returned.
        savedZone_ = hadZone_ ? saved : "";
    }

    void TearDown() override {
#ifdef _WIN32
        _putenv_s("TZ", savedZone_.c_str());
        _tzset();
#else
        // An unset TZ means the system's default zone, which an empty value need not, so a
        // variable that was absent is removed rather than set to nothing.
        if (hadZone_) {
            setenv("TZ", savedZone_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
#endif
    }

    struct ZoneCase {
        std::time_t utc;
        const char* expected;  // "HH:MM:SS YYYY-MM-DD AM"
    };

    static void expectLocal(std::initializer_list<ZoneCase> cases) {
        for (const ZoneCase& c : cases) {
            SCOPED_TRACE("calendar time " + std::to_string(c.utc));
            std::tm local{};
            // A failed assertion returns from this helper only: the remaining cases are skipped,
            // but the calling test goes on.
            ASSERT_TRUE(toLocalTime(c.utc, local));
            const ClockFields f = clockFieldsFromTm(local);
            EXPECT_EQ(f.hour + ":" + f.minute + ":" + f.second + " " + std::to_string(f.year) +
                          "-" + f.month + "-" + f.day + " " + f.meridiem,
                      c.expected);
        }
    }

private:
    bool hadZone_ = false;
    std::string savedZone_;
};

TEST_F(TimeZone, ConvertsWithTheZonesOffset) {
    use("UTC0");
    // Past January 2038, where a 32-bit time_t ends.
    expectLocal({{994169109, "14:05:09 2001-07-03 PM"},
                 {0, "00:00:00 1970-01-01 AM"},
                 {2208988800, "00:00:00 2040-01-01 AM"}});
    // The sign in TZ is what must be added to local time to reach UTC, so -5:30 lies east:
    // 14:05:09 becomes 19:35:09.
    use("IST-5:30");
    expectLocal({{994169109, "19:35:09 2001-07-03 PM"}});
}

// US Eastern time on the days its clocks change in 2024: the clocks skip
// from 01:59:59 to 03:00:00 on 10 March and show 01:30 twice on 3 November.
TEST_F(TimeZone, FollowsDaylightSavingOnTheDaysTheClocksChange) {
#ifdef _WIN32
    // The Windows runtime takes no change dates in TZ and applies the United States rules itself.
    use("EST5EDT");
#else
    // Daylight saving runs from the second Sunday of March to the first Sunday of November,
    // changing at 02:00 by default.
    use("EST5EDT,M3.2.0,M11.1.0");
#endif
    // The first two times are one second apart across the skipped hour. The two 01:30 entries are
    // 3600 seconds apart, the first at UTC-4 and the second at UTC-5.
    expectLocal({
        {1710053999, "01:59:59 2024-03-10 AM"},
        {1710054000, "03:00:00 2024-03-10 AM"},
        {1730611800, "01:30:00 2024-11-03 AM"},
        {1730615400, "01:30:00 2024-11-03 AM"},
        {1720108800, "12:00:00 2024-07-04 PM"},
    });
}

// A calendar time past what the C library can convert: no result, and the
// record given is left as it was, so a cycle can skip rather than publish it.
TEST_F(TimeZone, AnUnconvertibleTimeGivesNoResult) {
    use("UTC0");
    std::tm local{};
    // A non-zero marker, so that a record cleared or partly filled by the failed call would show.
    local.tm_year = 123;
    EXPECT_FALSE(toLocalTime(std::numeric_limits<std::time_t>::max(), local));
    EXPECT_EQ(local.tm_year, 123);
}

// The record is the current time in the zone in force, not UTC.
TEST_F(TimeZone, ReadClockFieldsReadsTheLocalClock) {
    use("IST-5:30");
    const std::time_t before = std::time(nullptr);
    const std::optional<ClockFields> fields = readClockFields();
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(fields.has_value());
    bool matched = false;
    // The clock may tick between the three readings, so a match with any second from before to
    // after counts. All seven fields must match the same second, so a record mixing two seconds
    // fails.
    for (std::time_t t = before; t <= after; ++t) {
        std::tm local{};
        ASSERT_TRUE(toLocalTime(t, local));
        const ClockFields expected = clockFieldsFromTm(local);
        matched = matched || (expected.hour == fields->hour && expected.minute == fields->minute &&
                              expected.second == fields->second && expected.day == fields->day &&
                              expected.month == fields->month && expected.year == fields->year &&
                              expected.meridiem == fields->meridiem);
    }
    EXPECT_TRUE(matched) << fields->hour << ":" << fields->minute << ":" << fields->second;
}

}  // namespace
