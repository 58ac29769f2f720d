/*
 * Checks TimeZone in both directions: from an instant to its UTC offset, and from a local clock
 * time back to an instant. Zones come from the system's database, from POSIX rule strings, from
 * raw TZif data or from the TZ variable, and bad input to the first three has to throw
 * TimeZoneError. Instants are seconds since 1970 in UTC, and offsets are seconds east of it. The
 * database tests need the named zones to be installed.
 */
#include "foundation/TimeZone.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"

namespace zavrino::platform {
namespace {

// Days since 1970 times 86400 plus the time of day: utc(1970, 1, 2, 1) is 86400 + 3600 = 90000.
// The 64-bit result matters for the dates in 2100, which exceed a signed 32-bit count.
std::int64_t utc(int y, unsigned m, unsigned d, int hour = 0, int minute = 0) {
    using namespace std::chrono;
    auto days = sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
    return std::int64_t{days} * 86400 + hour * 3600 + minute * 60;
}

// Local clock time as seconds since 1970-01-01 00:00 on that clock.
std::int64_t local(int y, unsigned m, unsigned d, int hour = 0, int minute = 0) {
    // The arithmetic is the same as for UTC; the separate name marks numbers that still need a
    // zone before they denote an instant.
    return utc(y, m, d, hour, minute);
}

// A zone name or a POSIX rule, an instant and the offset expected there.
struct OffsetCase {
    const char* zone;
    std::int64_t instant;
    int expected;
};

TEST(TimeZoneTest, OffsetsFollowTheDatabaseAroundEachChange) {
    // The rows come mostly in pairs, one minute before a change and exactly at it, so an
    // off-by-one in the comparison is caught. New York springs forward at 02:00 with offset -5
    // hours, which is 07:00 UTC.
    const OffsetCase cases[] = {
        {"Europe/Berlin", utc(2026, 1, 15, 12), 3600},
        {"Europe/Berlin", utc(2026, 3, 29, 0, 59), 3600},
        {"Europe/Berlin", utc(2026, 3, 29, 1, 0), 7200},
        {"Europe/Berlin", utc(2026, 10, 25, 0, 59), 7200},
        {"Europe/Berlin", utc(2026, 10, 25, 1, 0), 3600},
        {"America/New_York", utc(2026, 3, 8, 6, 59), -5 * 3600},
        {"America/New_York", utc(2026, 3, 8, 7, 0), -4 * 3600},
        {"America/New_York", utc(2026, 11, 1, 5, 59), -4 * 3600},
        {"America/New_York", utc(2026, 11, 1, 6, 0), -5 * 3600},
        // Beyond the listed changes the zone's rule takes over.
        {"Europe/Berlin", utc(2100, 3, 28, 0, 59), 3600},
        {"Europe/Berlin", utc(2100, 3, 28, 1, 0), 7200},
        {"America/Santiago", utc(2026, 9, 6, 3, 59), -4 * 3600},
        {"America/Santiago", utc(2026, 9, 6, 4, 0), -3 * 3600},
        {"UTC", utc(2026, 6, 1), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TimeZone::named(c.zone).offsetAt(c.instant), c.expected) << c.zone << " at " << c.instant;
    }
}

TEST(TimeZoneTest, PosixRulesGiveTheirOffsetsInBothHemispheres) {
    // POSIX counts hours west of UTC as positive, so EST5 must give -5 * 3600 and -5:30 gives
    // +19800. M3.2.0 is the second Sunday in March. In the southern rule, daylight time begins in
    // October and ends in April, so it spans the new year. The hour 24 in M9.1.6/24 is the
    // midnight ending Saturday 5 September 2026, which at -4 hours is 04:00 UTC on the 6th.
    const OffsetCase cases[] = {
        {"EST5EDT,M3.2.0,M11.1.0", utc(2026, 3, 8, 6, 59), -5 * 3600},
        {"EST5EDT,M3.2.0,M11.1.0", utc(2026, 3, 8, 7, 0), -4 * 3600},
        {"EST5EDT,M3.2.0,M11.1.0", utc(2026, 11, 1, 6, 0), -5 * 3600},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", utc(2026, 1, 10), 11 * 3600},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", utc(2026, 7, 10), 10 * 3600},
        {"<+0530>-5:30", utc(2026, 7, 10), 5 * 3600 + 1800},
        {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", utc(2026, 9, 6, 4, 0), -3 * 3600},
        // Day 60 of a "J" rule is 1 March also in a leap year; plain day numbers count 29 February.
        {"XST0XDT,J60/0,J300/0", utc(2028, 2, 29, 12), 0},
        {"XST0XDT,J60/0,J300/0", utc(2028, 3, 1, 0, 1), 3600},
        {"XST0XDT,59/0,300/0", utc(2028, 2, 29, 12), 3600},
        {"UTC0", utc(2026, 7, 10), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TimeZone::fromPosixRule(c.zone).offsetAt(c.instant), c.expected) << c.zone;
    }
}

TEST(TimeZoneTest, MalformedRulesAreRefused) {
    // Among these are abbreviations shorter than three letters, a missing offset, a daylight
    // period with a start but no end, month 13, and text left over after a complete rule.
    for (const char* rule :
         {"", "E5", "EST", "EST5EDT,M3.2.0", "EST5EDT,M13.2.0,M11.1.0", "EST5EDT,M3.2.0,M11.1.0x", "<AB>5"}) {
        EXPECT_THROW(TimeZone::fromPosixRule(rule), TimeZoneError) << rule;
    }
}

struct InstantCase {
    const char* zone;
    std::int64_t localTime;
    std::int64_t expected;
};

TEST(TimeZoneTest, LocalClockTimesMapToInstantsAcrossGapsAndRepeats) {
    // For the repeated 02:30 in Berlin, the summer reading is 02:30 - 2 h = 00:30 UTC and the
    // winter one 01:30 UTC; the earlier is expected. Santiago's skipped midnight, read at -4
    // hours, is 04:00 UTC, the moment of the change itself.
    const InstantCase cases[] = {
        {"Europe/Berlin", local(2026, 7, 1, 12), utc(2026, 7, 1, 10)},
        // 02:30 is skipped: read with winter time it is 01:30 UTC, shown as 03:30.
        {"Europe/Berlin", local(2026, 3, 29, 2, 30), utc(2026, 3, 29, 1, 30)},
        // 02:30 happens twice: the earlier one, still in summer time.
        {"Europe/Berlin", local(2026, 10, 25, 2, 30), utc(2026, 10, 25, 0, 30)},
        {"America/New_York", local(2026, 11, 1, 1, 30), utc(2026, 11, 1, 5, 30)},
        // Midnight is skipped in Santiago: the day begins when the clocks jump.
        {"America/Santiago", local(2026, 9, 6), utc(2026, 9, 6, 4)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TimeZone::named(c.zone).instantOf(c.localTime), c.expected) << c.zone;
    }
}

TEST(TimeZoneTest, UnknownAndUnsafeNamesAreRefused) {
    testing::TempDir dir;
    std::ofstream(dir / "secret") << "TZif";
    for (const char* name : {"Mars/Olympus_Mons", "", "../secret", "/etc/passwd", "Europe/../../secret"}) {
        EXPECT_THROW(TimeZone::named(name, dir / "zoneinfo"), TimeZoneError) << name;
    }
}

TEST(TimeZoneTest, DamagedZoneDataIsRefused) {
    std::string berlin = readFile(TimeZone::databaseDirectory() / "Europe/Berlin");
    // TZif data ends with a POSIX rule between two line breaks. Dropping the last byte leaves that
    // rule without its end.
    std::string noRule = berlin.substr(0, berlin.size() - 1);
    for (const std::string& data : {std::string(), std::string("TZjf") + berlin.substr(4),
                                    berlin.substr(0, 60), berlin.substr(0, 1200), noRule}) {
        EXPECT_THROW(TimeZone::fromTzif(data, "damaged"), TimeZoneError) << data.size();
    }
}

TEST(TimeZoneTest, CurrentZoneFollowsTzAndFallsBackToUtc) {
    const char* saved = std::getenv("TZ");
    // Copied into a string at once, because the setenv calls below may invalidate the pointer that
    // getenv returned.
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TZ", "America/New_York", 1);
    // EXPECT is used throughout so that a failed check still reaches the code restoring TZ, which
    // the whole process shares.
    EXPECT_EQ(TimeZone::current().offsetAt(utc(2026, 1, 1)), -5 * 3600);
    ::setenv("TZ", ":Europe/Berlin", 1);
    EXPECT_EQ(TimeZone::current().offsetAt(utc(2026, 1, 1)), 3600);
    ::setenv("TZ", "JST-9", 1);
    // JST-9 is a rule, nine hours east.
    EXPECT_EQ(TimeZone::current().offsetAt(utc(2026, 1, 1)), 9 * 3600);
    ::setenv("TZ", "not a zone at all", 1);
    EXPECT_EQ(TimeZone::current().offsetAt(utc(2026, 1, 1)), 0);
    if (previous)
        ::setenv("TZ", previous->c_str(), 1);
    else
        ::unsetenv("TZ");
}

}  // namespace
}  // namespace zavrino::platform
