/*
 * Drives the store that measures awake sessions, with a hand-moved clock and executor in place of
 * real time. A session passed to beginRecording opens or resumes the record with its id; a
 * 30-second ticker, flushSegment and the closing calls add the time since the last count to the
 * record, the day and the totals, and save the file. Tests compare the store's snapshot with a
 * separate reading of that file. executor.advance lets timers fire on the way, while clock.advance
 * moves time without a tick, so the choice between them decides how many segments a test gets.
 */
#include "app/engine/UsageStatisticsStore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <string>

#include "FileSizeLimit.hpp"
#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Paths.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"
#include "runtime/ObservationTracking.hpp"

namespace zavrino {
namespace {

using Outcome = UsageRecord::Outcome;
using Kind = UsageHistoryFile::Reading::Kind;

// A named zone instead of the machine's own, so day boundaries and the clock change in late March
// are the same wherever the tests run. The static is built once, and the reference stays valid for
// later calls.
const platform::TimeZone& berlin() {
    static const platform::TimeZone zone = platform::TimeZone::named("Europe/Berlin");
    return zone;
}

// A local clock reading in Berlin.
Date local(int y, unsigned m, unsigned d, int hour = 0, int minute = 0) {
    using namespace std::chrono;
    auto days = sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
    // Counts the seconds as if the local reading were UTC; instantOf then takes off the offset of
    // the zone. For local(2026, 3, 9, 10), Berlin is one hour ahead, so the result is 09:00 UTC.
    std::int64_t clock = std::int64_t{days} * 86400 + hour * 3600 + minute * 60;
    return Date::fromUnixSeconds(static_cast<double>(berlin().instantOf(clock)));
}

class UsageStatisticsStoreTest : public ::testing::Test {
  protected:
    UsageStatisticsStoreTest()
        : paths(platform::Paths::simulated(dir.path())),
          defaults(std::string(platform::kApplicationDefaultsDomain), paths),
          location(UsageHistoryFile::defaultLocation(paths)),
          executor(clock) {
        // Each test starts at 10:00 on 9 March 2026, far enough from midnight that short sessions
        // stay on the day key 2026-03-09.
        clock.setWallNow(local(2026, 3, 9, 10));
    }

    // Two clocks go in: continuousNow measures lengths and deadlines, now stamps dates and picks
    // days. The lambdas read the fixture's clock through this, so a store must not be used after
    // the fixture is gone. A further call acts as a next launch, since defaults and location are
    // shared.
    std::shared_ptr<UsageStatisticsStore> makeStore() {
        return UsageStatisticsStore::create(
            defaults, location, executor, [this] { return clock.continuousNow(); },
            [this] { return clock.now(); }, platform::Calendar(berlin()));
    }

    // The deadline lies on the continuous clock, so tenMinutes ends 600 seconds from now whatever
    // the wall clock does. An indefinite session has none.
    KeepAwakeSession preset(AwakeDuration duration) {
        KeepAwakeSession session{Uuid::random(), duration, std::nullopt, std::nullopt, std::nullopt};
        if (duration != AwakeDuration::indefinitely)
            session.deadline = clock.continuousNow() + static_cast<double>(duration.rawValue());
        return session;
    }

    UsageHistoryFile::Reading onDisk() const { return UsageHistoryFile(location).read(); }

    // The file holds one record, of `seconds` and closed with `outcome`, all recorded today.
    void expectOneRecordOnDisk(double seconds, Outcome outcome) const {
        // The kind is not asked for here: an unreadable file gives an empty snapshot, and the size
        // check then stops the helper.
        auto snapshot = onDisk().snapshot;
        ASSERT_EQ(snapshot.records.size(), 1u);
        EXPECT_EQ(snapshot.totalSessions, 1);
        EXPECT_EQ(snapshot.records[0].seconds, seconds);
        EXPECT_EQ(snapshot.records[0].outcome, outcome);
        EXPECT_EQ(snapshot.totalSeconds, seconds);
        EXPECT_EQ(snapshot.days, (std::map<std::string, double>{{"2026-03-09", seconds}}));
    }

    void writeHistory(const UsageStatisticsSnapshot& snapshot) { UsageHistoryFile(location).write(snapshot); }

    void writeRaw(const std::string& text) {
        std::filesystem::create_directories(location.parent_path());
        std::ofstream(location, std::ios::binary) << text;
    }

    // Members are built in this order, whatever the initializer list says. dir must come first
    // because the paths point into it, paths before defaults and location, and clock before
    // executor; on destruction the folder goes last.
    testing::TempDir dir;
    platform::Paths paths;
    platform::UserDefaults defaults;
    std::filesystem::path location;
    runtime::ManualClock clock;
    runtime::ManualExecutor executor;
};

// A record as an earlier launch would have left it. The id is random, so it does not match a
// session of the test unless the test sets it.
UsageRecord record(Outcome outcome, Date startedAt, double seconds = 10) {
    UsageRecord r;
    r.id = Uuid::random();
    r.startedAt = startedAt;
    r.seconds = seconds;
    r.preset = 3600;
    r.outcome = outcome;
    return r;
}

TEST_F(UsageStatisticsStoreTest, FirstLaunchWritesNothingUntilTheFirstSessionBegins) {
    auto store = makeStore();
    EXPECT_TRUE(store->isEnabled());
    EXPECT_EQ(store->problem(), std::nullopt);
    EXPECT_EQ(store->snapshot(), UsageStatisticsSnapshot{});
    EXPECT_FALSE(std::filesystem::exists(location));

    auto session = preset(AwakeDuration::oneHour);
    store->beginRecording(session);

    // The record is on disk as soon as the session begins, with 0 seconds, so a session cut short
    // before the first tick is not lost.
    auto reading = onDisk();
    ASSERT_EQ(reading.kind, Kind::accepted);
    EXPECT_EQ(reading.snapshot.totalSessions, 1);
    ASSERT_EQ(reading.snapshot.records.size(), 1u);
    const auto& created = reading.snapshot.records[0];
    EXPECT_EQ(created.id, session.id);
    EXPECT_EQ(created.startedAt, clock.now());
    EXPECT_EQ(created.seconds, 0);
    EXPECT_EQ(created.preset, 3600);
    EXPECT_EQ(created.customSeconds, std::nullopt);
    EXPECT_EQ(created.endDate, std::nullopt);
    EXPECT_EQ(created.outcome, Outcome::running);
}

TEST_F(UsageStatisticsStoreTest, TheSwitchReadsOnlyABooleanAndIsRememberedInTheDefaults) {
    struct Case {
        const char* what;
        std::optional<platform::PropertyValue> stored;
        bool expected;
    };
    const Case cases[] = {
        {"absent", std::nullopt, true},
        {"true", platform::PropertyValue(true), true},
        {"false", platform::PropertyValue(false), false},
        {"text", platform::PropertyValue(std::string("NO")), true},
        {"a number", platform::PropertyValue(0), true},
    };
    // Only a stored boolean false switches recording off. The text NO and the number 0 are ignored
    // and leave the default, which is on.
    for (const auto& c : cases) {
        if (c.stored)
            defaults.set(*c.stored, UsageStatisticsStore::kEnabledKey);
        else
            defaults.removeObject(UsageStatisticsStore::kEnabledKey);
        EXPECT_EQ(makeStore()->isEnabled(), c.expected) << c.what;
    }

    defaults.removeObject(UsageStatisticsStore::kEnabledKey);
    auto store = makeStore();
    store->setEnabled(true);
    EXPECT_EQ(defaults.objectForKey(UsageStatisticsStore::kEnabledKey), std::nullopt)
        << "unchanged: not written";
    store->setEnabled(false);
    EXPECT_EQ(defaults.objectForKey(UsageStatisticsStore::kEnabledKey), platform::PropertyValue(false));
    store->setEnabled(true);
    EXPECT_EQ(defaults.objectForKey(UsageStatisticsStore::kEnabledKey), platform::PropertyValue(true));
}

TEST_F(UsageStatisticsStoreTest, LoadingClosesRecordsLeftOpenAndAppliesRetention) {
    UsageStatisticsSnapshot stored;
    stored.totalSeconds = 500;
    stored.totalSessions = 40;
    // Newest first. The last record and the December day are 91 days before 9 March (23 + 31 + 28
    // + 9), just past the 90 that are kept.
    stored.records = {
        record(Outcome::running, local(2026, 3, 9, 8)), record(Outcome::suspended, local(2026, 3, 8)),
        record(Outcome::manual, local(2026, 3, 7)), record(Outcome::expired, local(2025, 12, 8))};
    stored.days = {{"2025-12-08", 10}, {"2026-03-08", 20}};
    writeHistory(stored);
    defaults.set(platform::PropertyValue(false), UsageStatisticsStore::kEnabledKey);

    auto store = makeStore();

    // The totals stay at 500 seconds and 40 sessions: retention drops details, not what was
    // counted.
    auto expected = stored;
    expected.records[0].outcome = Outcome::interrupted;
    expected.records[1].outcome = Outcome::interrupted;
    expected.records.pop_back();
    expected.days.erase("2025-12-08");
    EXPECT_EQ(store->snapshot(), expected);
    // Rewritten at once, also with recording off.
    EXPECT_EQ(onDisk().snapshot, expected);
    EXPECT_EQ(store->revision(), 1);
}

TEST_F(UsageStatisticsStoreTest, TotalsStopAtTheLargestValueAndTheHistoryStaysReadable) {
    constexpr double kMaxSeconds = std::numeric_limits<double>::max();
    constexpr std::int64_t kMaxSessions = std::numeric_limits<std::int64_t>::max();
    auto resumed = preset(AwakeDuration::indefinitely);
    auto full = record(Outcome::manual, local(2026, 3, 9, 9), kMaxSeconds);
    // Sharing the id makes beginRecording(resumed) below continue this record, already at the
    // largest value, instead of adding one.
    full.id = resumed.id;
    UsageStatisticsSnapshot stored;
    stored.totalSeconds = kMaxSeconds;
    stored.totalSessions = kMaxSessions;
    stored.days = {{"2026-03-09", kMaxSeconds}};
    stored.records = {full};
    writeHistory(stored);
    auto store = makeStore();
    ASSERT_EQ(store->problem(), std::nullopt);

    // One more session than the largest count, and more time than a double can count.
    auto fresh = preset(AwakeDuration::oneHour);
    store->beginRecording(fresh);
    // A plain increment here would overflow the signed count, and a negative total is something
    // the reader refuses.
    EXPECT_EQ(store->snapshot().totalSessions, kMaxSessions);
    executor.advance(30);
    store->finishRecording(Outcome::manual);
    store->beginRecording(resumed);
    // At this size 30 seconds are far less than the gap between neighbouring doubles, so the sum
    // rounds back to the same value; an infinity could not be written as JSON.
    executor.advance(30);
    store->finishRecording(Outcome::manual);

    EXPECT_EQ(store->problem(), std::nullopt);
    auto reading = onDisk();
    ASSERT_EQ(reading.kind, Kind::accepted) << reading.reason;
    EXPECT_EQ(reading.snapshot.totalSessions, kMaxSessions);
    EXPECT_EQ(reading.snapshot.totalSeconds, kMaxSeconds);
    EXPECT_EQ(reading.snapshot.days.at("2026-03-09"), kMaxSeconds);
    ASSERT_EQ(reading.snapshot.records.size(), 2u);
    // The resumed record keeps its place behind the newer one; resuming does not move it to the
    // front.
    EXPECT_EQ(reading.snapshot.records[0].seconds, 30);
    EXPECT_EQ(reading.snapshot.records[1].seconds, kMaxSeconds);

    // The next launch takes the history as it is.
    store.reset();
    EXPECT_EQ(makeStore()->problem(), std::nullopt);
}

TEST_F(UsageStatisticsStoreTest, AnUnreadableFileIsNeverOverwrittenUntilTheUserClears) {
    const std::string damaged = R"({"version":2,"totalSeconds":0,"totalSessions":0,"days":{},"records":[]})";
    writeRaw(damaged);
    auto store = makeStore();
    EXPECT_EQ(store->problem(), "Statistics could not be loaded. Clear the data to start again.");
    EXPECT_EQ(store->snapshot(), UsageStatisticsSnapshot{});
    EXPECT_TRUE(store->unreadable());

    auto session = preset(AwakeDuration::twoHours);
    store->beginRecording(session);
    // 95 seconds would have brought three ticks, and the calls after it are further occasions on
    // which the store would save. None of them may touch the damaged file, whose bytes might still
    // be wanted.
    executor.advance(95);
    store->flushSegment();
    store->suspendRecording();
    store->beginRecording(session);
    store->setEnabled(false);
    store->setEnabled(true);
    executor.advance(40);
    EXPECT_EQ(platform::readFile(location), damaged);
    EXPECT_EQ(store->snapshot(), UsageStatisticsSnapshot{});
    EXPECT_EQ(executor.armedTimerCount(), 0u) << "nothing is measured while the history is unreadable";

    // Clearing during the session removes the file and records the session afresh from now.
    EXPECT_TRUE(store->unreadable());
    clock.advance(10);
    store->clearAll();
    EXPECT_EQ(store->problem(), std::nullopt);
    EXPECT_FALSE(store->unreadable());
    auto reading = onDisk();
    ASSERT_EQ(reading.kind, Kind::accepted);
    EXPECT_EQ(reading.snapshot.totalSessions, 1);
    ASSERT_EQ(reading.snapshot.records.size(), 1u);
    EXPECT_EQ(reading.snapshot.records[0].id, session.id);
    EXPECT_EQ(reading.snapshot.records[0].startedAt, clock.now());
    EXPECT_EQ(reading.snapshot.records[0].outcome, Outcome::running);

    // One tick falls due, which shows that the clear also started measuring the session again.
    executor.advance(30);
    EXPECT_EQ(onDisk().snapshot.records[0].seconds, 30);
}

TEST_F(UsageStatisticsStoreTest, AFailedRemovalLeavesTheUnreadableHistoryAsItWas) {
    // A folder where the file should be can be neither read nor removed.
    std::filesystem::create_directories(location / "inner");
    auto store = makeStore();
    ASSERT_EQ(store->problem(), UsageStatisticsStore::loadProblemText());
    auto revision = store->revision();

    // The removal fails on the non-empty folder. The problem text changes to the one for saving,
    // but the store stays in its unreadable state and the revision does not move.
    store->clearAll();
    EXPECT_EQ(store->problem(), "Statistics could not be saved. Please try again.");
    EXPECT_EQ(store->revision(), revision);
    store->beginRecording(preset(AwakeDuration::oneHour));
    EXPECT_EQ(store->snapshot(), UsageStatisticsSnapshot{}) << "still unreadable: nothing recorded";
    EXPECT_TRUE(std::filesystem::is_directory(location / "inner"));
}

TEST_F(UsageStatisticsStoreTest, ClearingWhileRecordingStartsTheSessionAfreshAndDropsTheUncountedTime) {
    auto store = makeStore();
    auto session = preset(AwakeDuration::oneHour);
    store->beginRecording(session);
    executor.advance(60);
    store->beginRecording(preset(AwakeDuration::tenMinutes));
    store->beginRecording(session);  // its record is resumed, not made again
    ASSERT_EQ(store->snapshot().totalSessions, 2);
    // Less than a tick, so these 20 seconds are still uncounted when the clear comes and must not
    // turn up in the new record.
    executor.advance(20);
    auto revision = store->revision();

    store->clearAll();
    // The record of the running session was written again by the clear.
    EXPECT_EQ(store->revision(), revision + 2);
    EXPECT_EQ(store->snapshot().totalSessions, 1);
    EXPECT_EQ(store->snapshot().totalSeconds, 0);
    ASSERT_EQ(store->snapshot().records.size(), 1u);
    EXPECT_EQ(store->snapshot().records[0].startedAt, clock.now());
    executor.runPosted();
    EXPECT_EQ(executor.armedTimerCount(), 1u);

    store->finishRecording(Outcome::manual);
    store->clearAll();
    EXPECT_FALSE(std::filesystem::exists(location)) << "no file after a clear until the next save";
    EXPECT_EQ(store->snapshot(), UsageStatisticsSnapshot{});
}

TEST_F(UsageStatisticsStoreTest, SleepKeepsOneRecordAndTheSleptTimeIsNotCounted) {
    auto store = makeStore();
    auto session = preset(AwakeDuration::twoHours);
    store->beginRecording(session);
    executor.advance(100);
    store->suspendRecording();
    EXPECT_EQ(store->snapshot().records.at(0).outcome, Outcome::suspended);
    EXPECT_EQ(store->snapshot().records.at(0).seconds, 100);
    EXPECT_EQ(executor.armedTimerCount(), 0u);

    // The deadline is two hours after the start, and 100 + 3600 + 50 seconds stay within it, so
    // the missing hour in the final 150 is due to the pause and not to the deadline.
    executor.advance(3600);  // asleep
    store->beginRecording(session);
    EXPECT_EQ(store->snapshot().records.at(0).outcome, Outcome::running);
    executor.advance(50);
    store->finishRecording(Outcome::manual);

    expectOneRecordOnDisk(150, Outcome::manual);
}

TEST_F(UsageStatisticsStoreTest, SwitchingRecordingOffAndOnKeepsOneRecordAndSkipsTheTimeOff) {
    auto store = makeStore();
    auto session = preset(AwakeDuration::oneHour);
    store->beginRecording(session);
    executor.advance(40);
    store->setEnabled(false);
    EXPECT_FALSE(store->isEnabled());
    EXPECT_EQ(onDisk().snapshot.records.at(0).outcome, Outcome::recordingOff);
    EXPECT_EQ(onDisk().snapshot.records.at(0).seconds, 40);

    executor.advance(100);
    store->flushSegment();
    store->setEnabled(true);
    EXPECT_EQ(store->snapshot().records.at(0).outcome, Outcome::running);
    executor.advance(20);
    store->finishRecording(Outcome::expired);

    // 40 seconds before the switch and 20 after it; the 100 between are left out, and the total
    // still says one session.
    expectOneRecordOnDisk(60, Outcome::expired);
}

TEST_F(UsageStatisticsStoreTest, ASessionStartedWithRecordingOffIsRecordedFromTheMomentItIsSwitchedOn) {
    defaults.set(platform::PropertyValue(false), UsageStatisticsStore::kEnabledKey);
    auto store = makeStore();
    KeepAwakeSession custom{Uuid::random(), std::nullopt, std::nullopt, 5400.0, clock.continuousNow() + 5400};
    store->beginRecording(custom);
    executor.advance(300);
    EXPECT_TRUE(store->snapshot().records.empty());
    EXPECT_FALSE(std::filesystem::exists(location));

    store->setEnabled(true);
    ASSERT_EQ(store->snapshot().records.size(), 1u);
    // The record starts at the switch, 300 seconds into the session, yet keeps the full chosen
    // length of 5400.
    EXPECT_EQ(store->snapshot().records[0].startedAt, clock.now());
    EXPECT_EQ(store->snapshot().records[0].customSeconds, 5400.0);
    EXPECT_EQ(store->snapshot().records[0].preset, std::nullopt);
    EXPECT_EQ(store->snapshot().totalSessions, 1);
    executor.advance(30);
    EXPECT_EQ(store->snapshot().records[0].seconds, 30);
}

TEST_F(UsageStatisticsStoreTest, AClosedRecordKeepsItsOutcome) {
    auto store = makeStore();
    auto session = preset(AwakeDuration::oneHour);
    store->beginRecording(session);
    store->setEnabled(false);
    auto revision = store->revision();
    // The switch already closed the record as recordingOff. Finishing the session later must
    // neither replace that outcome nor save again.
    store->finishRecording(Outcome::manual);
    EXPECT_EQ(store->snapshot().records.at(0).outcome, Outcome::recordingOff);
    EXPECT_EQ(store->revision(), revision) << "nothing to save";

    // A paused session switched off is closed too, and stays closed when it wakes with recording off.
    store->setEnabled(true);
    auto other = preset(AwakeDuration::twoHours);
    store->beginRecording(other);
    store->suspendRecording();
    store->setEnabled(false);
    store->beginRecording(other);
    EXPECT_EQ(store->snapshot().records.at(0).outcome, Outcome::recordingOff);
}

TEST_F(UsageStatisticsStoreTest, ANewSessionReplacesTheOpenOne) {
    auto store = makeStore();
    auto first = preset(AwakeDuration::oneHour);
    store->beginRecording(first);
    executor.advance(45);
    auto second = preset(AwakeDuration::indefinitely);
    // The first session gets 30 seconds from its tick and the last 15 when it is replaced, which
    // makes the 45 checked below.
    store->beginRecording(second);
    executor.advance(30);
    ASSERT_EQ(store->snapshot().records.size(), 2u);
    EXPECT_EQ(store->snapshot().records[0].id, second.id);
    EXPECT_EQ(store->snapshot().records[0].preset, 0);
    EXPECT_EQ(store->snapshot().records[0].seconds, 30);
    EXPECT_EQ(store->snapshot().records[1].outcome, Outcome::replaced);
    EXPECT_EQ(store->snapshot().records[1].seconds, 45);
    EXPECT_EQ(store->snapshot().totalSessions, 2);
    EXPECT_EQ(executor.armedTimerCount(), 1u) << "one ticker";
}

TEST_F(UsageStatisticsStoreTest, TheTickerAccountsEveryThirtySecondsAndEndsWithTheStore) {
    auto store = makeStore();
    auto session = preset(AwakeDuration::oneHour);
    store->beginRecording(session);
    executor.advance(10);
    // The assertion mode changed: the same session begins again, its segment and ticker go on.
    store->beginRecording(session);
    EXPECT_EQ(executor.armedTimerCount(), 1u);
    executor.advance(19);
    // 29 seconds have passed, one short of a tick. Had the second begin restarted the ticker, the
    // next tick would come at 40 and the check for 30 would fail.
    EXPECT_EQ(store->snapshot().totalSeconds, 0);
    executor.advance(1);
    EXPECT_EQ(store->snapshot().totalSeconds, 30);
    EXPECT_EQ(onDisk().snapshot.totalSeconds, 30);
    executor.advance(60);
    EXPECT_EQ(onDisk().snapshot.totalSeconds, 90);

    // The ticker must not keep the dropped store alive or arm itself again.
    store.reset();
    executor.runUntilIdle();
    EXPECT_EQ(executor.armedTimerCount(), 0u);
}

TEST_F(UsageStatisticsStoreTest, AccountingAcrossMidnightSplitsTheSegment) {
    clock.setWallNow(local(2026, 3, 9, 23, 50));
    auto store = makeStore();
    store->beginRecording(preset(AwakeDuration::oneHour));
    clock.advance(1800);  // no tick in between: one segment from 23:50 to 00:20
    store->finishRecording(Outcome::manual);
    // Ten minutes belong to 9 March and twenty to 10 March; the total takes the whole 1800
    // seconds.
    EXPECT_EQ(store->snapshot().days,
              (std::map<std::string, double>{{"2026-03-09", 600}, {"2026-03-10", 1200}}));
    EXPECT_EQ(store->snapshot().totalSeconds, 1800);
}

TEST_F(UsageStatisticsStoreTest, TheNightTheClocksGoForwardHasOneHourLess) {
    clock.setWallNow(local(2026, 3, 28, 23, 0));
    auto store = makeStore();
    store->beginRecording(preset(AwakeDuration::twelveHours));
    // Ends exactly at midnight, so the whole hour belongs to 28 March and the new day starts
    // empty.
    clock.advance(3600);
    store->flushSegment();
    clock.advance(4 * 3600);  // 00:00 to 05:00, with 02:00 to 03:00 skipped
    store->flushSegment();
    EXPECT_EQ(store->dayKey(clock.now()), "2026-03-29");
    // Four real hours, although the local clock moved from 00:00 to 05:00. Taking the difference
    // of clock readings would give five.
    EXPECT_EQ(store->todaySeconds(), 4 * 3600);
    EXPECT_EQ(store->snapshot().days,
              (std::map<std::string, double>{{"2026-03-28", 3600}, {"2026-03-29", 14400}}));
    auto week = store->lastSevenDays();
    // Oldest day first and today last, each with the instant of its local midnight, so 28 March is
    // at index 5.
    ASSERT_EQ(week.size(), 7u);
    EXPECT_EQ(week[5], (UsageDay{local(2026, 3, 28), 3600}));
    EXPECT_EQ(week[6], (UsageDay{local(2026, 3, 29), 14400}));
}

TEST_F(UsageStatisticsStoreTest, TimeAfterTheDeadlineIsNeverCountedButStillSaved) {
    auto store = makeStore();
    store->beginRecording(preset(AwakeDuration::tenMinutes));
    // Ten seconds past the deadline of 600, and the flush counts up to the deadline only.
    clock.advance(610);
    store->flushSegment();
    EXPECT_EQ(store->snapshot().records[0].seconds, 600);

    // With the file left in place, the check at the end could not tell a new save from the earlier
    // one.
    std::filesystem::remove(location);
    auto revision = store->revision();
    clock.advance(30);
    store->flushSegment();
    EXPECT_EQ(store->snapshot().totalSeconds, 600);
    EXPECT_EQ(store->revision(), revision + 1);
    EXPECT_TRUE(std::filesystem::exists(location)) << "rewritten although nothing was added";
}

TEST_F(UsageStatisticsStoreTest, AnEndDateCapsTheTimeByTheWallClockAllowance) {
    auto store = makeStore();
    KeepAwakeSession until{Uuid::random(), std::nullopt, clock.now().adding(300), std::nullopt,
                           clock.continuousNow() + 1000};
    // The end date allows 300 seconds on the wall clock and the deadline 1000 on the continuous
    // one. After 500 seconds the smaller allowance counts.
    store->beginRecording(until);
    clock.advance(500);
    store->flushSegment();
    EXPECT_EQ(store->snapshot().records[0].seconds, 300);
    EXPECT_EQ(store->snapshot().records[0].endDate, until.endDate);
    clock.advance(100);
    store->finishRecording(Outcome::expired);
    EXPECT_EQ(store->snapshot().totalSeconds, 300);
}

TEST_F(UsageStatisticsStoreTest, AFlushWithoutAnOpenSegmentChangesNothing) {
    auto store = makeStore();
    auto session = preset(AwakeDuration::oneHour);
    auto check = [&](const char* what) {
        auto before = store->snapshot();
        auto revision = store->revision();
        // Waits 45 seconds before the flush, so a segment that was still open would add time and
        // move the revision.
        clock.advance(45);
        store->flushSegment();
        EXPECT_EQ(store->snapshot(), before) << what;
        EXPECT_EQ(store->revision(), revision) << what;
    };
    check("no session");
    store->beginRecording(session);
    store->suspendRecording();
    check("paused");
    store->beginRecording(session);
    store->setEnabled(false);
    check("recording off");
    store->setEnabled(true);
    store->finishRecording(Outcome::manual);
    check("finished");
}

TEST_F(UsageStatisticsStoreTest, AFailedSaveKeepsTheOldFileAndTheNextGoodSaveClearsTheProblem) {
    auto store = makeStore();
    store->beginRecording(preset(AwakeDuration::oneHour));
    executor.advance(30);
    std::string before = platform::readFile(location);
    {
        // Half the size of the present file cannot hold the next save, so the tick inside the
        // block fails.
        testing::FileSizeLimit limit(before.size() / 2);
        executor.advance(30);
    }
    EXPECT_EQ(store->problem(), "Statistics could not be saved. Please try again.");
    EXPECT_EQ(platform::readFile(location), before);
    EXPECT_EQ(store->snapshot().totalSeconds, 60) << "recording goes on in memory";

    executor.advance(30);
    EXPECT_EQ(store->problem(), std::nullopt);
    // The 30 seconds of the failed save are in here too, because a save writes the whole snapshot
    // and not just the newest step.
    EXPECT_EQ(onDisk().snapshot.totalSeconds, 90);
}

TEST_F(UsageStatisticsStoreTest, RetentionRemovesOldRecordsButKeepsTheCurrentOneAndTheTotals) {
    UsageStatisticsSnapshot stored;
    stored.totalSeconds = 1000;
    stored.totalSessions = 12;
    stored.records = {record(Outcome::manual, local(2026, 3, 1), 600),
                      record(Outcome::expired, local(2026, 1, 1), 400)};
    stored.days = {{"2026-01-01", 400}, {"2026-03-01", 600}};
    writeHistory(stored);
    auto store = makeStore();
    ASSERT_EQ(store->snapshot().records.size(), 2u) << "the January record is younger than 90 days";

    auto session = preset(AwakeDuration::indefinitely);
    store->beginRecording(session);
    executor.advance(30);
    // Continuous time does not jump with it, so the next tick adds 30 seconds and not three
    // months. On the new date, 8 June, both stored records are past 90 days, and so is the start
    // of the current one.
    clock.jumpWallClock(91 * 86400.0);  // the wall clock is set three months ahead
    executor.advance(30);

    auto snapshot = onDisk().snapshot;
    ASSERT_EQ(snapshot.records.size(), 1u);
    EXPECT_EQ(snapshot.records[0].id, session.id) << "the current record stays whatever its age";
    EXPECT_EQ(snapshot.totalSessions, 13);
    EXPECT_EQ(snapshot.totalSeconds, 1060);
    EXPECT_EQ(snapshot.days.count("2026-01-01"), 0u);
    EXPECT_EQ(snapshot.days.count("2026-03-01"), 0u);
}

TEST_F(UsageStatisticsStoreTest, AtMostAThousandRecordsAreKept) {
    UsageStatisticsSnapshot stored;
    for (int i = 0; i < 1000; ++i)
        stored.records.push_back(record(Outcome::manual, local(2026, 3, 8).adding(i)));
    stored.totalSessions = 5000;
    writeHistory(stored);
    auto store = makeStore();
    auto session = preset(AwakeDuration::oneHour);
    store->beginRecording(session);
    executor.advance(30);
    auto snapshot = onDisk().snapshot;
    ASSERT_EQ(snapshot.records.size(), 1000u);
    EXPECT_EQ(snapshot.records.front().id, session.id);
    // The new record pushes the list to 1001 and the cut takes the last place, index 999 of the
    // stored ones. Position decides and not age: that record has the latest start among them.
    EXPECT_EQ(snapshot.records.back().id, stored.records[998].id);
    EXPECT_EQ(snapshot.totalSessions, 5001);
}

TEST_F(UsageStatisticsStoreTest, ObserversHearOfRealChangesOnly) {
    auto store = makeStore();
    // Tracks one property while `change` runs; answers whether the observer was told.
    auto notified = [&](const std::function<void()>& read, const std::function<void()>& change) {
        bool told = false;
        auto tracking = runtime::withObservationTracking(read, [&] { told = true; });
        change();
        // The notice may arrive as posted work; running it now delivers it while told, captured by
        // reference, still exists.
        executor.runPosted();
        return told;
    };
    auto session = preset(AwakeDuration::oneHour);
    auto readEnabled = [&] { store->isEnabled(); };
    auto readProblem = [&] { store->problem(); };
    auto readSnapshot = [&] { store->snapshot(); };
    auto readRevision = [&] { store->revision(); };
    auto readSevenDays = [&] { store->lastSevenDays(); };
    auto readToday = [&] { store->todaySeconds(); };

    EXPECT_FALSE(notified(readEnabled, [&] { store->setEnabled(true); }));
    // This session stays open until recording is switched off near the end, so the flushes in
    // between have a segment to count.
    EXPECT_TRUE(notified(readSnapshot, [&] { store->beginRecording(session); }));
    EXPECT_FALSE(notified(readProblem, [&] { store->flushSegment(); })) << "a good save keeps no problem";
    EXPECT_TRUE(notified(readRevision, [&] { store->flushSegment(); }));
    EXPECT_TRUE(notified(readSnapshot, [&] { store->flushSegment(); })) << "every accounting step changes it";
    EXPECT_TRUE(notified(readSevenDays, [&] { store->flushSegment(); })) << "the days come from the snapshot";
    EXPECT_TRUE(notified(readToday, [&] { store->flushSegment(); }));
    // The first failed save turns the problem from none to a text. It has to follow the check
    // above that expects no notice for the problem.
    EXPECT_TRUE(notified(readProblem, [&] {
        testing::FileSizeLimit limit(10);
        store->flushSegment();
    }));
    EXPECT_TRUE(notified(readEnabled, [&] { store->setEnabled(false); }));
    EXPECT_FALSE(notified(readSnapshot, [&] { store->flushSegment(); })) << "no segment, nothing changes";
}

}  // namespace
}  // namespace zavrino
