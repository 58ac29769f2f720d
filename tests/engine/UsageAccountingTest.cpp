/*
 * Checks how session time is booked to local calendar days, how old entries are pruned, and how
 * the seven-day and today figures are read back. Days are text keys such as "2026-03-09" in a map
 * of seconds, and each call works on a snapshot that the test owns. The zone is Berlin because its
 * clock changes give days of 23 and 25 hours, which expose arithmetic that takes a day for 86,400
 * seconds.
 */
#include "app/engine/UsageAccounting.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace zavrino {
namespace {

// The zone is looked up on the first call and kept for the whole run, so the returned reference
// stays valid.
const platform::TimeZone& berlin() {
    static const platform::TimeZone zone = platform::TimeZone::named("Europe/Berlin");
    return zone;
}

// A local clock reading in Berlin.
Date local(int y, unsigned m, unsigned d, int hour = 0, int minute = 0, int second = 0) {
    using namespace std::chrono;
    // The date and time are first counted as seconds as if the local clock were UTC; instantOf()
    // then turns that reading into the real instant. For example, 10:00 on 9 March, in winter
    // time, becomes 09:00 UTC.
    auto days = sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
    std::int64_t clock = std::int64_t{days} * 86400 + hour * 3600 + minute * 60 + second;
    return Date::fromUnixSeconds(static_cast<double>(berlin().instantOf(clock)));
}

UsageAccounting accounting() {
    return UsageAccounting(platform::Calendar(berlin()));
}

TEST(UsageAccountingTest, DayKeysNameTheLocalDay) {
    auto a = accounting();
    EXPECT_EQ(a.dayKey(local(2026, 3, 9, 0, 0)), "2026-03-09");
    EXPECT_EQ(a.dayKey(local(2026, 3, 8, 23, 59, 59)), "2026-03-08");
    // The year is padded to four digits, which keeps the text order of the keys the same as the
    // date order. An instant far outside the calendar gives the all-zero key instead of failing.
    EXPECT_EQ(a.dayKey(local(987, 12, 31, 12)), "0987-12-31");
    EXPECT_EQ(a.dayKey(Date::fromReferenceSeconds(1e300)), "0000-00-00");
}

TEST(UsageAccountingTest, SecondsAreSplitAtLocalMidnight) {
    struct Case {
        const char* what;
        Date start;
        double seconds;
        std::map<std::string, double> expected;
    };
    // From 23:50, 1800 seconds split into 600 up to midnight and 1200 after it, and a session
    // ending exactly at midnight leaves no empty entry for the next day. On 29 March the day has
    // 23 hours, so 86,400 seconds fill its 82,800 and push 3600 into the 30th. Zero or negative
    // seconds and a start outside the calendar add no entry.
    const Case cases[] = {
        {"within a day", local(2026, 3, 9, 10), 1800, {{"2026-03-09", 1800}}},
        {"23:50 to 00:20", local(2026, 3, 9, 23, 50), 1800, {{"2026-03-09", 600}, {"2026-03-10", 1200}}},
        {"ending exactly at midnight", local(2026, 3, 9, 23, 50), 600, {{"2026-03-09", 600}}},
        {"over two midnights",
         local(2026, 3, 9, 12),
         2 * 86400.0,
         {{"2026-03-09", 43200}, {"2026-03-10", 86400}, {"2026-03-11", 43200}}},
        {"the 23-hour day of summer time",
         local(2026, 3, 29),
         86400,
         {{"2026-03-29", 82800}, {"2026-03-30", 3600}}},
        {"the 25-hour day of winter time", local(2026, 10, 25), 90000, {{"2026-10-25", 90000}}},
        {"across the night the clocks go back",
         local(2026, 10, 24, 23, 30),
         4 * 3600.0,
         {{"2026-10-24", 1800}, {"2026-10-25", 12600}}},
        {"a fraction of a second",
         local(2026, 3, 9, 23, 59, 59),
         1.5,
         {{"2026-03-09", 1}, {"2026-03-10", 0.5}}},
        {"nothing", local(2026, 3, 9, 10), 0, {}},
        {"less than nothing", local(2026, 3, 9, 10), -5, {}},
        {"a start outside the calendar", Date::fromReferenceSeconds(1e300), 60, {}},
    };
    for (const auto& c : cases) {
        UsageStatisticsSnapshot snapshot;
        accounting().addToDays(snapshot, c.start, c.seconds);
        EXPECT_EQ(snapshot.days, c.expected) << c.what;
    }
}

TEST(UsageAccountingTest, SecondsAddToADayAlreadyRecorded) {
    UsageStatisticsSnapshot snapshot;
    snapshot.days["2026-03-09"] = 100;
    accounting().addToDays(snapshot, local(2026, 3, 9, 8), 20);
    EXPECT_EQ(snapshot.days["2026-03-09"], 120);
}

// The tests vary the start alone; the other fields are fixed fillers, apart from the random id
// that tells the records apart.
UsageRecord recordStartedAt(Date startedAt) {
    UsageRecord record;
    record.id = Uuid::random();
    record.startedAt = startedAt;
    record.seconds = 10;
    record.preset = 600;
    record.outcome = UsageRecord::Outcome::expired;
    return record;
}

// Reduces records to their ids in list order, so a comparison checks which ones survived and that
// their order is unchanged.
std::vector<Uuid> ids(const std::vector<UsageRecord>& records) {
    std::vector<Uuid> result;
    for (const auto& r : records)
        result.push_back(r.id);
    return result;
}

TEST(UsageAccountingTest, PruningKeepsNinetyCalendarDaysAndTheCurrentRecord) {
    // Ninety calendar days before 1 December 12:00 (winter time) is 2 September 12:00 (summer time),
    // one hour later than ninety times 86,400 seconds earlier.
    const Date now = local(2026, 12, 1, 12);
    const Date cutoff = local(2026, 9, 2, 12);
    ASSERT_EQ(now.secondsSince(cutoff), 90 * 86400.0 + 3600);

    // The record exactly at the cutoff stays, although it is an hour more than 90 × 86,400 seconds
    // old, so the limit counts calendar days and includes its own edge. The one 1800 seconds
    // before the cutoff goes. The June record is older still and stays just because its id is
    // passed as the current one.
    auto young = recordStartedAt(local(2026, 11, 30));
    auto atCutoff = recordStartedAt(cutoff);
    auto withinTheExtraHour = recordStartedAt(cutoff.adding(-1800));
    auto current = recordStartedAt(local(2026, 6, 1));
    auto old = recordStartedAt(local(2026, 8, 1));
    UsageStatisticsSnapshot snapshot;
    snapshot.records = {young, withinTheExtraHour, current, atCutoff, old};
    // Day totals are cut by whole days: the cutoff's own day, 2 September, stays and 1 September
    // goes. The overall totals are not reduced by what is pruned.
    snapshot.days = {{"2026-08-31", 5}, {"2026-09-01", 7}, {"2026-09-02", 11}, {"2026-11-30", 13}};
    snapshot.totalSeconds = 9999;
    snapshot.totalSessions = 77;

    accounting().prune(snapshot, now, current.id);

    EXPECT_EQ(ids(snapshot.records), (std::vector<Uuid>{young.id, current.id, atCutoff.id}));
    EXPECT_EQ(snapshot.days, (std::map<std::string, double>{{"2026-09-02", 11}, {"2026-11-30", 13}}));
    EXPECT_EQ(snapshot.totalSeconds, 9999);
    EXPECT_EQ(snapshot.totalSessions, 77);

    // Without a current id the June record loses its protection and is dropped like any other old
    // one.
    accounting().prune(snapshot, now, std::nullopt);
    EXPECT_EQ(ids(snapshot.records), (std::vector<Uuid>{young.id, atCutoff.id}));
}

TEST(UsageAccountingTest, PruningKeepsTheFirstThousandRecordsOfTheList) {
    const Date now = local(2026, 6, 30, 12);
    UsageStatisticsSnapshot snapshot;
    // The starts are a minute apart and reach back less than 17 hours, so age removes nothing and
    // the limit on the count is tested alone.
    for (int i = 0; i < 1001; ++i)
        snapshot.records.push_back(recordStartedAt(now.adding(-60.0 * (i + 1))));
    // Position decides, not the start: the last entry is the youngest of all.
    snapshot.records.back().startedAt = now;
    // The ids are taken before pruning, since prune() changes the snapshot in place.
    auto firstThousand = ids({snapshot.records.begin(), snapshot.records.begin() + 1000});
    snapshot.totalSessions = 1001;

    accounting().prune(snapshot, now, std::nullopt);

    EXPECT_EQ(ids(snapshot.records), firstThousand);
    EXPECT_EQ(snapshot.totalSessions, 1001);
}

TEST(UsageAccountingTest, SevenDaysEndWithTodayAcrossAClockChange) {
    UsageStatisticsSnapshot snapshot;
    snapshot.days = {{"2026-10-20", 99}, {"2026-10-22", 30}, {"2026-10-25", 90000}, {"2026-10-27", 5}};
    // One second into 27 October, the window runs from the 21st to the 27th, so the 99 seconds of
    // the 20th are left out. Each row starts at local midnight and days without an entry show 0.
    // Stepping back in blocks of 86,400 seconds would miss those midnights across the 25-hour day.
    auto rows = accounting().lastSevenDays(snapshot, local(2026, 10, 27, 0, 0, 1));
    const std::vector<UsageDay> expected = {
        {local(2026, 10, 21), 0}, {local(2026, 10, 22), 30},    {local(2026, 10, 23), 0},
        {local(2026, 10, 24), 0}, {local(2026, 10, 25), 90000}, {local(2026, 10, 26), 0},
        {local(2026, 10, 27), 5},
    };
    EXPECT_EQ(rows, expected);

    auto empty = accounting().lastSevenDays(UsageStatisticsSnapshot{}, local(2026, 3, 9, 15));
    ASSERT_EQ(empty.size(), 7u);
    // The row carries the day's midnight, not the 15:00 that was passed in.
    EXPECT_EQ(empty.back(), (UsageDay{local(2026, 3, 9), 0}));
    for (const auto& row : empty)
        EXPECT_EQ(row.seconds, 0);
}

TEST(UsageAccountingTest, TodayIsTheLocalDayOfNow) {
    UsageStatisticsSnapshot snapshot;
    snapshot.days = {{"2026-03-09", 600}};
    EXPECT_EQ(accounting().todaySeconds(snapshot, local(2026, 3, 9, 23, 59)), 600);
    // Five seconds past midnight the new day has no entry yet, which reads as 0, not as
    // yesterday's 600.
    EXPECT_EQ(accounting().todaySeconds(snapshot, local(2026, 3, 10, 0, 0, 5)), 0);
}

}  // namespace
}  // namespace zavrino
