/*
 * Checks local calendar arithmetic against instants written in UTC, mostly around clock changes,
 * where a day is not 24 hours long. The expected instants come from a helper that uses no time
 * zone, so a mistake in the zone rules cannot hide on both sides of a comparison. Dates that are
 * infinite, not a number or too far out must give an empty result.
 */
#include "foundation/Calendar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace zavrino::platform {
namespace {

// Counts whole days since 1970-01-01 and adds the clock time in seconds. The fractions used here,
// such as 0.25 and 15.75, are exact in binary, so results can be compared with plain equality.
Date utc(int y, unsigned m, unsigned d, int hour = 0, int minute = 0, double second = 0) {
    using namespace std::chrono;
    auto days = sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
    return Date::fromUnixSeconds(static_cast<double>(days) * 86400 + hour * 3600 + minute * 60 + second);
}

Calendar in(const char* zone) {
    return Calendar(TimeZone::named(zone));
}

TEST(CalendarTest, ComponentsAreTheLocalClockReading) {
    auto berlin = in("Europe/Berlin").components(utc(2026, 12, 31, 23, 30, 15.75));
    ASSERT_TRUE(berlin);
    EXPECT_EQ(berlin->year, 2027);
    EXPECT_EQ(berlin->month, 1);
    EXPECT_EQ(berlin->day, 1);
    EXPECT_EQ(berlin->hour, 0);
    EXPECT_EQ(berlin->minute, 30);
    EXPECT_EQ(berlin->second, 15);

    auto newYork = in("America/New_York").components(utc(2026, 3, 1, 2));
    ASSERT_TRUE(newYork);
    EXPECT_EQ(newYork->year, 2026);
    EXPECT_EQ(newYork->month, 2);
    EXPECT_EQ(newYork->day, 28);
    EXPECT_EQ(newYork->hour, 21);

    // Half a second before 1970, at -0.5: rounding toward zero would give second 0 of 1970, so the
    // seconds have to be rounded down.
    auto beforeEpoch = Calendar(TimeZone::utc()).components(utc(1969, 12, 31, 23, 59, 59.5));
    ASSERT_TRUE(beforeEpoch);
    EXPECT_EQ(beforeEpoch->year, 1969);
    EXPECT_EQ(beforeEpoch->second, 59);
}

// `inside` is some instant of the day, `start` the day's first instant and `hours` its real
// length. On 1 July 21:59 UTC is 23:59 in Berlin, while 22:00 UTC already starts the next day, so
// a day includes its start but not its end.
struct DayCase {
    const char* zone;
    Date inside;
    Date start;
    double hours;
};

TEST(CalendarTest, DaysRunFromLocalMidnightToLocalMidnight) {
    const DayCase cases[] = {
        {"Europe/Berlin", utc(2026, 7, 1, 21, 59), utc(2026, 6, 30, 22), 24},
        {"Europe/Berlin", utc(2026, 7, 1, 22, 0), utc(2026, 7, 1, 22), 24},
        {"Europe/Berlin", utc(2026, 3, 29, 12), utc(2026, 3, 28, 23), 23},
        {"Europe/Berlin", utc(2026, 10, 25, 12), utc(2026, 10, 24, 22), 25},
        {"America/New_York", utc(2026, 3, 8, 12), utc(2026, 3, 8, 5), 23},
        {"America/New_York", utc(2026, 11, 1, 12), utc(2026, 11, 1, 4), 25},
        // Santiago skips midnight in September and repeats the last hour before it in April.
        {"America/Santiago", utc(2026, 9, 6, 12), utc(2026, 9, 6, 4), 23},
        {"America/Santiago", utc(2026, 4, 4, 12), utc(2026, 4, 4, 3), 25},
    };
    for (const auto& c : cases) {
        auto day = in(c.zone).dayInterval(c.inside);
        ASSERT_TRUE(day) << c.zone;
        EXPECT_EQ(day->start, c.start) << c.zone << " " << c.inside.unixSeconds();
        EXPECT_DOUBLE_EQ(day->end.secondsSince(day->start), c.hours * 3600)
            << c.zone << " " << c.inside.unixSeconds();
        EXPECT_EQ(in(c.zone).startOfDay(c.inside), c.start);
    }
}

struct AddCase {
    Date from;
    int days;
    Date expected;
};

TEST(CalendarTest, AddingDaysKeepsTheLocalClockTime) {
    const AddCase cases[] = {
        // Across the change to summer time: 12:00 stays 12:00, 23 hours later.
        {utc(2026, 3, 28, 11), 1, utc(2026, 3, 29, 10)},
        // 02:30 does not exist on the day of the change: it becomes 03:30.
        {utc(2026, 3, 28, 1, 30), 1, utc(2026, 3, 29, 1, 30)},
        // 02:30 exists twice: the earlier one.
        {utc(2026, 10, 24, 0, 30), 1, utc(2026, 10, 25, 0, 30)},
        // 90 days back across the change to winter time, fractions kept.
        {utc(2027, 1, 10, 11, 0, 0.25), -90, utc(2026, 10, 12, 10, 0, 0.25)},
        {utc(2026, 2, 28, 11), 0, utc(2026, 2, 28, 11)},
    };
    Calendar berlin = in("Europe/Berlin");
    for (const auto& c : cases) {
        EXPECT_EQ(berlin.addingDays(c.from, c.days), c.expected) << c.from.unixSeconds() << " + " << c.days;
    }
}

TEST(CalendarTest, DatesOutsideTheCalendarHaveNoAnswer) {
    Calendar calendar = in("Europe/Berlin");
    // None of these fits an integer day count, and converting such a double to an integer is
    // undefined in C++, so the range has to be checked first.
    for (double seconds :
         {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 1e300, -1e300}) {
        Date date = Date::fromReferenceSeconds(seconds);
        EXPECT_FALSE(calendar.components(date));
        EXPECT_FALSE(calendar.dayInterval(date));
        EXPECT_FALSE(calendar.addingDays(date, 1));
    }
    // The starting date is ordinary here; the sum lands more than five million years ahead, past
    // what std::chrono::year can hold.
    EXPECT_FALSE(calendar.addingDays(utc(2026, 1, 1), std::numeric_limits<int>::max()));
}

}  // namespace
}  // namespace zavrino::platform
