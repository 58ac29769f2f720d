/*
 * Plays the launch after an interrupted run: a test saves a recovery record, builds the controller
 * and calls restoreInterruptedSession, which discards the record, offers the session again or
 * restarts it. The other end is covered too, namely what prepareForTermination leaves in the store
 * for the next launch, followed by the countdown text. Recovery store, machine state and manual
 * clock are shared through the fixture, so records and power state are set before make() builds
 * the controller that meets them.
 */
#include <gtest/gtest.h>

#include "KeepAwakeControllerTestFixture.hpp"
#include "ScopedEnvironment.hpp"
#include "app/engine/KeepAwakeController.hpp"

namespace zavrino {
namespace {

using Outcome = UsageRecord::Outcome;
using Record = SessionRecoveryStore::Record;

// Pins the wall clock and the locale, because the tests compare whole messages with a time of day
// in them. Counted from 14:20, a deadline 1500 seconds ahead reads 2:45 PM.
class KeepAwakeControllerRestoreTest : public testing::KeepAwakeControllerTestFixture {
  protected:
    KeepAwakeControllerRestoreTest() {
        clock.setWallNow(Date::fromUnixSeconds(1'773'066'000));  // 2026-03-09 14:20 UTC
        locale.locale("en_US.UTF-8");
    }

    /// A record as the previous run of the application left it, saved `age` seconds ago.
    Record saved(std::int64_t duration, double age) const {
        // The fields left unset decide the kind of session. With duration 0 and nothing else the
        // record means an indefinite session; tests add a deadline, a custom length, an end date
        // or an update mark to make it another kind.
        Record record;
        record.duration = duration;
        record.savedAt = clock.now().adding(-age);
        record.boot = kBoot;
        return record;
    }

    testing::ScopedEnvironment locale;
};

// Covers both ways of having nothing: a controller without a recovery store, and one whose store
// is empty. False tells the launch that it may go on to start a session of its own.
TEST_F(KeepAwakeControllerRestoreTest, NothingToActOnAnswersFalse) {
    make(/*withRecovery=*/false);
    EXPECT_FALSE(controller->restoreInterruptedSession());
    controller.reset();

    auto& c = make();
    EXPECT_FALSE(c.restoreInterruptedSession());
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_FALSE(c.offersIndefiniteRecovery());
}

// The deadline passed ten seconds ago, so there is nothing left to run. The answer is still true,
// which differs from the case of no record at all.
TEST_F(KeepAwakeControllerRestoreTest, AStaleRecordIsRemovedAndCountsAsActedOn) {
    auto record = saved(3600, 600);
    record.deadline = clock.now().adding(-10);
    recovery->save(record);
    auto& c = make();
    EXPECT_TRUE(c.restoreInterruptedSession()) << "so the launch starts no session either";
    // Looks at the stored key itself, so a record that is still there but cannot be read would not
    // pass as removed.
    EXPECT_EQ(defaults.objectForKey(SessionRecoveryStore::kDefaultsKey), std::nullopt);
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_EQ(c.recoveryMessage(), std::nullopt);
}

// An end 1e300 seconds away lies far beyond what a 64-bit count of seconds can hold. Such a record
// must be dropped without starting a session or holding a power assertion.
TEST_F(KeepAwakeControllerRestoreTest, ARecordWithAnEndNoClockCanPlaceIsDamagedAndRemoved) {
    auto record = saved(0, 60);
    record.absoluteEnd = Date::fromReferenceSeconds(1e300);
    record.deadline = record.absoluteEnd;
    recovery->save(record);
    // Makes sure the record really reached the store; otherwise the check for its removal below
    // would pass without proving anything.
    ASSERT_TRUE(defaults.objectForKey(SessionRecoveryStore::kDefaultsKey));
    auto& c = make();
    EXPECT_TRUE(c.restoreInterruptedSession());
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_EQ(c.phase(), AwakePhase::inactive);
    EXPECT_EQ(c.statusTitle(), "Keep this Mac awake");
    EXPECT_EQ(defaults.objectForKey(SessionRecoveryStore::kDefaultsKey), std::nullopt);
    EXPECT_TRUE(heldTypes().empty());
}

// The update mark is 660 seconds old, too old for a direct restore, whereas the 300 seconds of a
// later test are recent enough. The session is then merely offered. The record stays with its
// original savedAt and loses just the mark, so a later launch cannot take it for a fresh update.
TEST_F(KeepAwakeControllerRestoreTest, AnInterruptedIndefiniteSessionIsOfferedAndItsUpdateMarkRemoved) {
    auto record = saved(0, 1200);
    record.updateAt = clock.now().adding(-660);
    recovery->save(record);
    auto& c = make();
    EXPECT_TRUE(c.restoreInterruptedSession());
    EXPECT_TRUE(c.offersIndefiniteRecovery());
    EXPECT_EQ(c.session(), std::nullopt);
    auto stored = recovery->load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->updateAt, std::nullopt);
    EXPECT_EQ(stored->savedAt, record.savedAt);

    // Starting a session by hand answers the offer, so it must disappear.
    c.start(AwakeDuration::indefinitely);
    EXPECT_FALSE(c.offersIndefiniteRecovery());
}

// Without an update mark the session is offered as well. Stopping has to remove the record along
// with the offer, or the next launch would offer the session again.
TEST_F(KeepAwakeControllerRestoreTest, AStopWithdrawsTheOffer) {
    recovery->save(saved(0, 60));
    auto& c = make();
    ASSERT_TRUE(c.restoreInterruptedSession());
    ASSERT_TRUE(c.offersIndefiniteRecovery());
    c.stop(StopReason::user);
    EXPECT_FALSE(c.offersIndefiniteRecovery());
    EXPECT_EQ(recovery->load(), std::nullopt);
}

// One hour, saved 2100 seconds ago, has 1500 left. The record holds a wall-clock deadline, while
// the session runs on the continuous clock, so the remaining time is carried over and added to
// continuousNow().
TEST_F(KeepAwakeControllerRestoreTest, APresetIsRestoredWithItsRemainingTimeAndAFreshRecord) {
    auto record = saved(3600, 2100);
    record.deadline = clock.now().adding(1500);
    recovery->save(record);
    auto& c = make();
    EXPECT_TRUE(c.restoreInterruptedSession());
    ASSERT_TRUE(c.session());
    EXPECT_EQ(c.session()->duration, AwakeDuration::oneHour);
    EXPECT_NEAR(c.session()->deadline.value(), clock.continuousNow() + 1500, 1e-6);
    EXPECT_EQ(c.phase(), AwakePhase::active);
    // A narrow no-break space (U+202F) stands before PM; an ordinary space would not match.
    EXPECT_EQ(c.recoveryMessage(), "Previous session restored. Ends at 2:45\u202fPM.");
    auto stored = recovery->load();
    ASSERT_TRUE(stored);
    // The new record is dated now but keeps the full 3600 seconds as its duration, not the 1500
    // that remain.
    EXPECT_EQ(stored->savedAt, clock.now());
    EXPECT_EQ(stored->duration, 3600);
}

TEST_F(KeepAwakeControllerRestoreTest, TheEndOfARestoredSessionIsWrittenInTheLocalesShortTimeStyle) {
    struct Case {
        const char* locale;
        const char* message;
    };
    const Case cases[] = {
        {"en_US.UTF-8", "Previous session restored. Ends at 2:45\u202fPM."},
        {"de_DE.UTF-8", "Previous session restored. Ends at 14:45."},
        {"C.UTF-8", "Previous session restored. Ends at 14:45."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        // Set before the controller is built and the message composed. The same end, 14:45, is
        // written with PM in the American locale and in 24-hour form in the other two.
        locale.locale(c.locale);
        auto record = saved(3600, 2100);
        record.deadline = clock.now().adding(1500);
        recovery->save(record);
        auto& restored = make();
        EXPECT_TRUE(restored.restoreInterruptedSession());
        EXPECT_EQ(restored.recoveryMessage(), c.message);
        // The old controller goes before the next round saves its record and builds another, so
        // two of them never work on the same store.
        controller.reset();
    }
}

// The mark is 300 seconds old, which still counts as a relaunch for an update: the session starts
// again without asking. With no deadline, the message names no end.
TEST_F(KeepAwakeControllerRestoreTest, AnIndefiniteSessionJustRelaunchedForAnUpdateIsRestoredDirectly) {
    auto record = saved(0, 400);
    record.updateAt = clock.now().adding(-300);
    recovery->save(record);
    auto& c = make();
    EXPECT_TRUE(c.restoreInterruptedSession());
    ASSERT_TRUE(c.session());
    EXPECT_EQ(c.session()->duration, AwakeDuration::indefinitely);
    EXPECT_EQ(c.session()->deadline, std::nullopt);
    EXPECT_EQ(c.recoveryMessage(), "Previous keep-awake session restored.");
    EXPECT_EQ(c.statusTitle(), "Active indefinitely");
    EXPECT_EQ(recovery->load()->updateAt, std::nullopt) << "the fresh record carries no update mark";
}

// Here duration 0 does not mean indefinitely, because customSeconds is set and takes precedence.
// Of 5400 seconds 2400 have passed, so 3000 remain and the end is 3:10 PM. The session reports its
// custom length and no preset.
TEST_F(KeepAwakeControllerRestoreTest, ACustomCountdownKeepsItsLength) {
    auto record = saved(0, 2400);
    record.customSeconds = 5400;
    record.deadline = clock.now().adding(3000);
    recovery->save(record);
    auto& c = make();
    EXPECT_TRUE(c.restoreInterruptedSession());
    ASSERT_TRUE(c.session());
    EXPECT_EQ(c.session()->customSeconds, 5400);
    EXPECT_EQ(c.session()->duration, std::nullopt);
    EXPECT_NEAR(c.session()->deadline.value(), clock.continuousNow() + 3000, 1e-6);
    EXPECT_EQ(c.recoveryMessage(), "Previous session restored. Ends at 3:10\u202fPM.");
    EXPECT_EQ(recovery->load()->customSeconds, 5400);
}

// The end date is what counts for this kind, so it must come back exactly and not be rebuilt from
// a length. Two hours after 14:20 gives 4:20 PM.
TEST_F(KeepAwakeControllerRestoreTest, ASessionUntilADateKeepsItsEndDate) {
    const Date end = clock.now().adding(7200);
    auto record = saved(0, 60);
    record.absoluteEnd = end;
    record.deadline = end;
    recovery->save(record);
    auto& c = make();
    EXPECT_TRUE(c.restoreInterruptedSession());
    ASSERT_TRUE(c.session());
    EXPECT_EQ(c.session()->endDate, end);
    EXPECT_EQ(c.remainingSeconds(), 7200);
    EXPECT_EQ(c.recoveryMessage(), "Previous session restored. Ends at 4:20\u202fPM.");
}

// The machine runs on battery at 12 percent, so the low-battery rule refuses the start. Its notice
// explains the outcome, and a message about a restored session would contradict it. The record
// goes too, so the next launch does not try again.
TEST_F(KeepAwakeControllerRestoreTest, ARestoreThatARuleRefusesLeavesTheRulesNoticeAndNoMessage) {
    auto record = saved(3600, 2100);
    record.deadline = clock.now().adding(1500);
    recovery->save(record);
    machine = environment(PowerSource::battery, 12);
    auto& c = make();
    EXPECT_TRUE(c.restoreInterruptedSession());
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_EQ(c.recoveryMessage(), std::nullopt);
    EXPECT_EQ(c.stopNotice(), SessionStopNotice::lowBattery(12));
    EXPECT_EQ(recovery->load(), std::nullopt);
    // Well past the thirty seconds a restored message lasts; a timer armed for a message that was
    // never shown would turn up in the count.
    executor.advance(60);
    EXPECT_EQ(executor.armedTimerCount(), 0u);
}

TEST_F(KeepAwakeControllerRestoreTest, TheRestoredMessageGoesAfterThirtySeconds) {
    recovery->save(saved(0, 60));
    auto record = saved(0, 400);
    record.updateAt = clock.now().adding(-10);
    recovery->save(record);
    auto& c = make();
    ASSERT_TRUE(c.restoreInterruptedSession());
    ASSERT_TRUE(c.recoveryMessage());
    // Checks just before and exactly at thirty seconds. The session is indefinite, so its survival
    // shows that the timer clears the message alone.
    executor.advance(29.9);
    EXPECT_TRUE(c.recoveryMessage());
    executor.advance(0.1);
    EXPECT_EQ(c.recoveryMessage(), std::nullopt);
    EXPECT_TRUE(c.session()) << "only the message goes";
}

TEST_F(KeepAwakeControllerRestoreTest, AStopClearsTheRestoredMessageAtOnce) {
    auto record = saved(3600, 2100);
    record.deadline = clock.now().adding(1500);
    recovery->save(record);
    auto& c = make();
    ASSERT_TRUE(c.restoreInterruptedSession());
    // Ten seconds in, the message's timer is still pending, so the stop has something to cancel.
    executor.advance(10);
    c.stop(StopReason::user);
    EXPECT_EQ(c.recoveryMessage(), std::nullopt);
    executor.runUntilIdle();
    EXPECT_EQ(executor.armedTimerCount(), 0u) << "the message's timer went with it";
}

// For an update, the session ends here but its record stays untouched for the next launch to pick
// up. The statistics therefore say interrupted, with the 120 seconds run so far, and no stop
// reason is set.
TEST_F(KeepAwakeControllerRestoreTest, TerminationForAnUpdateKeepsTheRecordAndInterruptsTheStatistics) {
    auto& c = make();
    c.start(AwakeDuration::oneHour);
    const auto stored = recovery->load();
    executor.advance(120);
    EXPECT_TRUE(c.prepareForTermination(/*preserveRecovery=*/true));
    EXPECT_TRUE(c.isQuitting());
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_EQ(c.remainingSeconds(), std::nullopt);
    EXPECT_EQ(c.phase(), AwakePhase::inactive);
    EXPECT_TRUE(api->held.empty());
    EXPECT_EQ(recovery->load(), stored);
    EXPECT_EQ(records()[0].outcome, Outcome::interrupted);
    EXPECT_EQ(records()[0].seconds, 120);
    EXPECT_EQ(c.lastStopReason(), std::nullopt);
    EXPECT_EQ(executor.armedTimerCount(), 0u) << "the countdown is gone";

    // Once quitting, a start must do nothing: no call to the power API and no new record that
    // would replace the one kept for the relaunch.
    const auto calls = api->calls.size();
    c.start(AwakeDuration::twoHours);
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_EQ(api->calls.size(), calls);
    EXPECT_EQ(recovery->load(), stored);
}

// An ordinary quit removes the record, so nothing is restored next time. The stop reason is
// recorded, but no notice is raised for it.
TEST_F(KeepAwakeControllerRestoreTest, TerminationForAQuitEndsTheSessionAndItsRecord) {
    auto& c = make();
    c.start(AwakeDuration::oneHour);
    EXPECT_TRUE(c.prepareForTermination(/*preserveRecovery=*/false));
    EXPECT_EQ(recovery->load(), std::nullopt);
    EXPECT_EQ(c.lastStopReason(), StopReason::applicationExit);
    EXPECT_EQ(c.stopNotice(), std::nullopt);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(records()[0].outcome, Outcome::quit);
    c.start(AwakeDuration::oneHour);
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_FALSE(c.canRetry());
}

TEST_F(KeepAwakeControllerRestoreTest, AReleaseFailingAtTerminationIsReportedAndDropsTheRecord) {
    auto& c = make();
    c.start(AwakeDuration::oneHour);
    // Gives every assertion now held a failing release; the identifiers exist only after the start
    // above.
    for (const auto& [id, type] : api->held)
        api->releaseFailures[id] = static_cast<PowerAssertionAPI::Status>(0xe00002c2u);
    // The record is dropped although its preservation was asked for: with the release unconfirmed,
    // termination reports failure.
    EXPECT_FALSE(c.prepareForTermination(/*preserveRecovery=*/true));
    EXPECT_TRUE(c.cleanupUnconfirmed());
    EXPECT_EQ(c.phase(), AwakePhase::failed);
    EXPECT_EQ(recovery->load(), std::nullopt);
}

TEST_F(KeepAwakeControllerRestoreTest, TheCountdownTextAtItsBoundaries) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    // 3725 is 1 hour, 2 minutes and 5 seconds. The hours appear from 3600 on and do not wrap at a
    // day (360000 gives 100). The first field is not padded, the later ones take two digits.
    const Case cases[] = {{3725, "1:02:05"}, {3600, "1:00:00"}, {3599, "59:59"},      {65, "1:05"},
                          {9, "0:09"},       {0, "0:00"},       {360000, "100:00:00"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(KeepAwakeController::countdownText(seconds), text) << seconds;
}

// The clock has not moved since the start, so the title shows the full length.
TEST_F(KeepAwakeControllerRestoreTest, TheStatusTitleShowsTheCountdown) {
    auto& c = make();
    ASSERT_TRUE(c.startCountdown(3725));
    EXPECT_EQ(c.statusTitle(), "1:02:05 remaining");
}

}  // namespace
}  // namespace zavrino
