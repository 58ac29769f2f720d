/*
 * Drives the keep-awake controller through starts, stops, system sleep, power changes and
 * preference changes, and checks the outcome on the fakes around it. A test usually sets
 * preferences and the simulated machine, builds the controller with make(), acts on it, then
 * compares its session, phase and notices with the held power assertions, the statistics records
 * and the recovery store. Time is simulated: advancing the executor runs due timers, while
 * advancing the clock alone leaves them waiting, which is how a sleeping machine is imitated.
 * Preference changes reach a running session only once the executor has run. Three parameterised
 * suites cover start refusals, stop reasons and power source switches.
 */
#include "app/engine/KeepAwakeController.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "KeepAwakeControllerTestFixture.hpp"

namespace zavrino {
namespace {

using Outcome = UsageRecord::Outcome;
using Call = testing::FakePowerAssertionAPI::Call;

class KeepAwakeControllerTest : public testing::KeepAwakeControllerTestFixture {
  protected:
    /// Makes the next release of every held assertion fail.
    void failReleases() {
        // Failures are keyed by assertion id, so only what is held at this moment is affected.
        // Call it after the session has started; assertions created later release normally.
        for (const auto& [id, type] : api->held)
            api->releaseFailures[id] = static_cast<PowerAssertionAPI::Status>(0xe00002c2u);
    }

    /// The power monitor's wake sequence.
    void wake() {
        // The rules see the new environment while the controller still counts as asleep, so a
        // session that has to end can be stopped before anything is activated again.
        controller->environmentChanged(machine);
        if (controller->isSleeping()) {
            // The flag has to be cleared before activation, because a controller that believes it
            // is asleep keeps its session suspended and creates no assertions.
            controller->setIsSleeping(false);
            controller->setEnvironment(controller->readEnvironment()());
            controller->activateAssertions();
        }
    }

    // Matches a whole log line, not a part of it, so the expected text must be complete.
    bool logged(const std::string& message) const {
        auto lines = sink->messages();
        return std::find(lines.begin(), lines.end(), message) != lines.end();
    }
};

TEST_F(KeepAwakeControllerTest, AFreshControllerHasNoSessionAndKnowsNothingOfTheMachine) {
    // Set before make() so that the mode is already right on construction, without the executor
    // having to deliver a change.
    preferences.setAllowDisplaySleep(true);
    auto& c = make();
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_EQ(c.phase(), AwakePhase::inactive);
    EXPECT_FALSE(c.canDeactivate());
    EXPECT_FALSE(c.canRetry());
    // Construction does not read the machine; the environment stays at its default value until a
    // start or an announced change fills it in.
    EXPECT_EQ(c.environment(), ProtectionEnvironment{});
    EXPECT_EQ(c.mode(), AwakeMode::system);
    EXPECT_EQ(c.statusTitle(), "Keep this Mac awake");
}

TEST_F(KeepAwakeControllerTest, APresetSessionHoldsItsAssertionsRecordsAndIsWrittenForRecovery) {
    auto& c = make();
    // The simulated clock stands still between calls, so the deadline can be compared exactly with
    // this value plus 3600.
    const double started = clock.continuousNow();
    c.start(AwakeDuration::oneHour);
    ASSERT_TRUE(c.session());
    EXPECT_EQ(c.session()->duration, AwakeDuration::oneHour);
    EXPECT_EQ(c.session()->deadline, started + 3600);
    EXPECT_EQ(c.phase(), AwakePhase::active);
    EXPECT_EQ(c.remainingSeconds(), 3600);
    EXPECT_EQ(c.retryDuration(), AwakeDuration::oneHour);
    EXPECT_EQ(heldTypes(), (std::vector<std::string>{PowerAssertionService::kSystemSleepType,
                                                     PowerAssertionService::kDisplaySleepType}));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].id, c.session()->id);
    EXPECT_EQ(records()[0].outcome, Outcome::running);
    auto stored = recovery->load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->duration, 3600);
    // The session's own deadline counts on the continuous clock, whereas the stored one is a wall
    // clock date, 3600 seconds from now.
    EXPECT_EQ(stored->deadline, clock.now().adding(3600));
    EXPECT_EQ(c.statusTitle(), "1:00:00 remaining");

    c.stop(StopReason::user);
    EXPECT_EQ(recovery->load(), std::nullopt);
    EXPECT_TRUE(api->held.empty());
    EXPECT_EQ(records()[0].outcome, Outcome::manual);
}

// One row of the refusal table: the machine at the moment of the start, and the stop reason and
// notice that a refusal must leave behind.
struct RefusalCase {
    const char* name;
    ProtectionEnvironment machine;
    std::optional<StopReason> reason;  // none: the session starts
    std::optional<SessionStopNotice> notice;
};

class StartRefusalTest : public KeepAwakeControllerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StartRefusalTest, AnAutomaticStopRuleRefusesTheStart) {
    const auto& param = GetParam();
    auto& c = make();
    // The machine changes after construction and is never announced through environmentChanged, so
    // a case passes only if start reads the environment itself.
    machine = param.machine;
    c.start(AwakeDuration::oneHour);
    if (!param.reason) {
        EXPECT_EQ(c.phase(), AwakePhase::active);
        EXPECT_TRUE(c.session());
        return;
    }
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_EQ(c.phase(), AwakePhase::inactive);
    // A refusal is reported through the same stop reason and notice as a real stop, although no
    // session existed; only the callback is left out.
    EXPECT_EQ(c.lastStopReason(), param.reason);
    EXPECT_EQ(c.stopNotice(), param.notice);
    EXPECT_EQ(c.retryDuration(), std::nullopt);
    EXPECT_TRUE(notices.empty()) << "a refused start calls nobody";
    // No assertion call at all means the rules are checked before activation, not by creating
    // assertions and releasing them again.
    EXPECT_TRUE(api->calls.empty());
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(recovery->load(), std::nullopt);
}

// With the fixture's threshold the limit is inclusive: 20% on battery is refused and 21% starts. A
// percentage counts only on battery power, so 5% on mains starts, and an unknown percentage
// refuses nothing. At 5% with serious thermal pressure both rules apply and the thermal one is
// reported. Fair pressure is still accepted.
INSTANTIATE_TEST_SUITE_P(
    Rules, StartRefusalTest,
    ::testing::Values(
        RefusalCase{"BatteryAtTheThreshold", KeepAwakeControllerTest::environment(PowerSource::battery, 20),
                    StopReason::lowBattery, SessionStopNotice::lowBattery(20)},
        RefusalCase{"BatteryOneAboveTheThreshold",
                    KeepAwakeControllerTest::environment(PowerSource::battery, 21), std::nullopt,
                    std::nullopt},
        RefusalCase{"LowBatteryOnMainsPower", KeepAwakeControllerTest::environment(PowerSource::ac, 5),
                    std::nullopt, std::nullopt},
        RefusalCase{"UnknownPercentOnBattery",
                    KeepAwakeControllerTest::environment(PowerSource::battery, std::nullopt), std::nullopt,
                    std::nullopt},
        RefusalCase{"ThermalBeforeLowBattery",
                    KeepAwakeControllerTest::environment(PowerSource::battery, 5, ThermalPressure::serious),
                    StopReason::thermalPressure, SessionStopNotice::thermalPressure()},
        RefusalCase{
            "CriticalThermal",
            KeepAwakeControllerTest::environment(PowerSource::ac, std::nullopt, ThermalPressure::critical),
            StopReason::thermalPressure, SessionStopNotice::thermalPressure()},
        RefusalCase{
            "FairThermal",
            KeepAwakeControllerTest::environment(PowerSource::ac, std::nullopt, ThermalPressure::fair),
            std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeepAwakeControllerTest, RulesFollowTheirPreferences) {
    auto& c = make();
    preferences.setBatteryThreshold(BatteryThreshold::fifty);
    // 50% equals the raised threshold, so it is refused here although it lies far above the 20%
    // limit used in the refusal table.
    machine = environment(PowerSource::battery, 50);
    c.start(AwakeDuration::oneHour);
    EXPECT_EQ(c.lastStopReason(), StopReason::lowBattery) << "the chosen threshold counts";

    preferences.setStopOnLowBattery(false);
    // This machine would trip either rule by itself, so the start succeeds only if both
    // preferences are respected.
    machine = environment(PowerSource::battery, 1, ThermalPressure::critical);
    preferences.setStopOnThermalPressure(false);
    c.start(AwakeDuration::oneHour);
    EXPECT_EQ(c.phase(), AwakePhase::active) << "both rules switched off";
}

TEST_F(KeepAwakeControllerTest, StartIsRefusedWithoutAnyChangeWhileQuittingOrWithUnconfirmedCleanup) {
    auto& c = make();
    c.setIsQuitting(true);
    c.start(AwakeDuration::oneHour);
    // These two report a refusal through their result, while start returns nothing and has to be
    // judged by the missing session and the missing assertion calls.
    EXPECT_FALSE(c.startCountdown(600));
    EXPECT_FALSE(c.startUntil(clock.now().adding(600)));
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_TRUE(api->calls.empty());
    // Unlike a refusal by a rule, a start while quitting leaves no stop reason.
    EXPECT_EQ(c.lastStopReason(), std::nullopt);

    c.setIsQuitting(false);
    c.start(AwakeDuration::oneHour);
    failReleases();
    c.stop(StopReason::user);
    ASSERT_TRUE(c.cleanupUnconfirmed());
    // The call list already holds the first session's creates and releases, so the later starts
    // are checked by the count staying the same.
    const auto calls = api->calls.size();
    c.start(AwakeDuration::twoHours);
    EXPECT_FALSE(c.startCountdown(600));
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_EQ(api->calls.size(), calls);
    EXPECT_EQ(c.phase(), AwakePhase::failed);
}

// The refusal table covers a refused start with nothing running, which calls nobody. Here a
// session is lost, so the refusal acts as a full stop: the callback gets its notice, the record is
// closed with the low battery outcome and the assertions are released.
TEST_F(KeepAwakeControllerTest, AStartThatARuleRefusesStopsTheRunningSession) {
    auto& c = make();
    c.start(AwakeDuration::oneHour);
    machine = environment(PowerSource::battery, 10);
    c.start(AwakeDuration::twoHours);
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_EQ(c.lastStopReason(), StopReason::lowBattery);
    EXPECT_EQ(notices, (std::vector<SessionStopNotice>{SessionStopNotice::lowBattery(10)}));
    EXPECT_EQ(records()[0].outcome, Outcome::lowBattery);
    EXPECT_TRUE(api->held.empty());
}

TEST_F(KeepAwakeControllerTest, AStartReplacesTheRunningSessionWithoutStoppingIt) {
    auto& c = make();
    c.start(AwakeDuration::oneHour);
    const Uuid first = c.session()->id;
    // Drops the first start's lines so that the search below sees only what the replacement logs.
    sink->clear();
    c.start(AwakeDuration::twoHours);
    ASSERT_TRUE(c.session());
    EXPECT_NE(c.session()->id, first);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(c.stopNotice(), std::nullopt);
    for (const auto& line : sink->messages())
        EXPECT_EQ(line.rfind("Stop requested", 0), std::string::npos) << line;
    // Records are listed newest first: the replaced session has moved to index 1 and the running
    // one is at index 0.
    ASSERT_EQ(records().size(), 2u);
    EXPECT_EQ(records()[1].outcome, Outcome::replaced);
    EXPECT_EQ(records()[0].outcome, Outcome::running);
    // Two is one system and one display assertion for the new session; keeping the old pair as
    // well would give four.
    EXPECT_EQ(api->held.size(), 2u) << "the old session's assertions are gone";
}

// One row of the stop table: the reason passed to stop, the notice it must raise while a session
// exists, and the outcome written to the record.
struct StopCase {
    StopReason reason;
    std::optional<SessionStopNotice> notice;
    Outcome outcome;
};

class StopTableTest : public KeepAwakeControllerTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTableTest, AStopGivesItsOutcomeAndItsNoticeOnlyWhenASessionExisted) {
    const auto& param = GetParam();
    auto& c = make();
    c.start(AwakeDuration::oneHour);
    // Gives the controller a known percentage, which the low battery notice carries: the matching
    // row expects lowBattery(30). 30% is above the threshold, so the session survives until the
    // explicit stop.
    machine = environment(PowerSource::battery, 30);
    c.environmentChanged(machine);  // not low enough for the rule: the session goes on
    ASSERT_TRUE(c.session());

    c.stop(param.reason);
    EXPECT_EQ(c.phase(), AwakePhase::inactive);
    EXPECT_EQ(c.lastStopReason(), param.reason);
    EXPECT_EQ(c.stopNotice(), param.notice);
    EXPECT_EQ(records()[0].outcome, param.outcome);
    // The callback and the stored notice go together: a reason without a notice must not call back
    // either.
    EXPECT_EQ(notices.size(), param.notice ? 1u : 0u);
    EXPECT_TRUE(logged("Stop requested reason=" + std::string(param.reason.toString())));

    // Again, now without a session: still released and logged, but no notice and no callback.
    notices.clear();
    sink->clear();
    c.stop(param.reason);
    EXPECT_EQ(c.stopNotice(), std::nullopt);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(c.lastStopReason(), param.reason);
    EXPECT_TRUE(logged("Stop requested reason=" + std::string(param.reason.toString())));
}

// Stops by the user, by application exit and by system sleep raise no notice; the other reasons
// do. The system sleep row calls stop directly, which ends the session, whereas systemWillSleep
// keeps it suspended for the wake.
INSTANTIATE_TEST_SUITE_P(
    Reasons, StopTableTest,
    ::testing::Values(
        StopCase{StopReason::user, std::nullopt, Outcome::manual},
        StopCase{StopReason::expired, SessionStopNotice::timerEnded(), Outcome::expired},
        StopCase{StopReason::battery, SessionStopNotice::switchedToBattery(), Outcome::battery},
        StopCase{StopReason::lowBattery, SessionStopNotice::lowBattery(30), Outcome::lowBattery},
        StopCase{StopReason::thermalPressure, SessionStopNotice::thermalPressure(), Outcome::thermal},
        StopCase{StopReason::applicationExit, std::nullopt, Outcome::quit},
        StopCase{StopReason::systemSleep, std::nullopt, Outcome::suspended}),
    [](const auto& info) { return std::string(info.param.reason.toString()); });

// The low battery notice is built around a percentage, so with none known the stop goes through
// silently instead of showing an invented number.
TEST_F(KeepAwakeControllerTest, ALowBatteryStopWithoutAKnownPercentRaisesNoNotice) {
    auto& c = make();
    c.start(AwakeDuration::oneHour);
    c.stop(StopReason::lowBattery);
    EXPECT_EQ(c.stopNotice(), std::nullopt);
    EXPECT_TRUE(notices.empty());
}

TEST_F(KeepAwakeControllerTest, AFailedReleaseLeavesCleanupUnconfirmedUntilALaterStopSucceeds) {
    auto& c = make();
    c.start(AwakeDuration::oneHour);
    // Both the system and the display assertion now refuse to be released, which is why the
    // problem text below holds two messages separated by a line break.
    failReleases();
    c.stop(StopReason::expired);
    EXPECT_EQ(c.phase(), AwakePhase::failed);
    EXPECT_TRUE(c.cleanupUnconfirmed());
    // The session is gone even though its assertions are still held; the unconfirmed cleanup is
    // tracked apart from it.
    EXPECT_EQ(c.session(), std::nullopt);
    ASSERT_TRUE(c.problem());
    EXPECT_NE(c.problem()->find("Release power assertion ("), std::string::npos);
    EXPECT_NE(c.problem()->find('\n'), std::string::npos) << "one message per assertion";
    EXPECT_EQ(c.stopNotice(), std::nullopt);
    EXPECT_TRUE(notices.empty());
    EXPECT_FALSE(c.canRetry()) << "the stop cleared the retry";
    // Deactivation stays available without a session, because another stop is the way to try the
    // release again.
    EXPECT_TRUE(c.canDeactivate());
    EXPECT_EQ(c.statusTitle(), "Cleanup needs attention");
    EXPECT_TRUE(logged("Session failed: " + *c.problem()));

    api->releaseFailures.clear();
    // This stop has no session to end, but it still releases what was left over, and that success
    // clears both the problem and the failed phase.
    c.stop(StopReason::user);
    EXPECT_FALSE(c.cleanupUnconfirmed());
    EXPECT_EQ(c.phase(), AwakePhase::inactive);
    EXPECT_EQ(c.problem(), std::nullopt);
    EXPECT_TRUE(api->held.empty());
    EXPECT_FALSE(c.canDeactivate());
}

TEST_F(KeepAwakeControllerTest, AFailedActivationCanBeTriedAgain) {
    auto& c = make();
    // Only the display type is refused. One missing assertion fails the whole start, and the unset
    // cleanup flag below shows that no release was left open.
    api->createFailures[PowerAssertionService::kDisplaySleepType] =
        static_cast<PowerAssertionAPI::Status>(0xe00002bcu);
    c.start(AwakeDuration::twoHours);
    EXPECT_EQ(c.phase(), AwakePhase::failed);
    EXPECT_FALSE(c.cleanupUnconfirmed());
    EXPECT_EQ(c.problem(), "Create power assertion (PreventUserIdleDisplaySleep) failed (IOKit 0xe00002bc).");
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_EQ(recovery->load(), std::nullopt);
    EXPECT_TRUE(records().empty()) << "nothing was recorded for a session that never held assertions";
    EXPECT_TRUE(c.canRetry());
    // The requested length outlives the failed start, in contrast to a stop, so a retry knows what
    // to ask for.
    EXPECT_EQ(c.retryDuration(), AwakeDuration::twoHours);
    EXPECT_EQ(c.statusTitle(), "Unable to keep Mac awake");
    // A false result can therefore mean a failed activation as well as a length out of range or a
    // blocked start.
    EXPECT_FALSE(c.startCountdown(600)) << "the activation fails again";

    api->createFailures.clear();
    // Quitting only hides the retry; the recorded failure stays and the controller can start again
    // once the flag is cleared.
    c.setIsQuitting(true);
    EXPECT_FALSE(c.canRetry());
    c.setIsQuitting(false);
    EXPECT_TRUE(c.startCountdown(600));
    EXPECT_EQ(c.problem(), std::nullopt);
}

TEST_F(KeepAwakeControllerTest, CustomCountdownsAreBoundedToOneMinuteUpTo999Hours59Minutes) {
    struct Case {
        double seconds;
        bool starts;
    };
    // The limits are inclusive. The upper one is 999 * 3600 + 59 * 60 = 3,599,940 seconds, so one
    // second more is refused. Infinity and NaN are refused as well, NaN needing care because every
    // ordered comparison with it is false.
    const Case cases[] = {{59, false},
                          {60, true},
                          {3'599'940, true},
                          {3'599'941, false},
                          {std::numeric_limits<double>::infinity(), false},
                          {std::numeric_limits<double>::quiet_NaN(), false}};
    auto& c = make();
    for (const auto& [seconds, starts] : cases) {
        // Ends the session of the previous case, so that each length is tried with nothing
        // running.
        c.stop(StopReason::user);
        EXPECT_EQ(c.startCountdown(seconds), starts) << seconds;
        if (!starts)
            continue;
        ASSERT_TRUE(c.session());
        EXPECT_EQ(c.session()->customSeconds, seconds);
        EXPECT_EQ(c.session()->duration, std::nullopt);
        EXPECT_EQ(c.session()->deadline, clock.continuousNow() + seconds);
        EXPECT_EQ(c.retryCustomSeconds(), seconds);
        // For a custom countdown the retry duration reads as indefinite and the real length sits
        // in the custom seconds. Code that looked at the duration alone would restart a session
        // without an end.
        EXPECT_EQ(c.retryDuration(), AwakeDuration::indefinitely);
    }
}

TEST_F(KeepAwakeControllerTest, ASessionUntilADateRunsOnTheWallClock) {
    auto& c = make();
    // The end must lie strictly after the present moment; an end equal to now is refused like one
    // in the past.
    EXPECT_FALSE(c.startUntil(clock.now()));
    EXPECT_FALSE(c.startUntil(clock.now().adding(-5)));
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_TRUE(api->calls.empty());

    // The fraction checks the rounding: 90.2 seconds left are shown as 91.
    const Date end = clock.now().adding(90.2);
    EXPECT_TRUE(c.startUntil(end));
    ASSERT_TRUE(c.session());
    EXPECT_EQ(c.session()->endDate, end);
    EXPECT_EQ(c.session()->duration, std::nullopt);
    // Compared with a tolerance because the deadline is converted from a wall clock date, and that
    // arithmetic can lose the last digits.
    EXPECT_NEAR(c.session()->deadline.value(), clock.continuousNow() + 90.2, 1e-6);
    EXPECT_EQ(c.retryEndDate(), end);
    EXPECT_EQ(c.remainingSeconds(), 91);
    EXPECT_EQ(recovery->load()->absoluteEnd, end);
}

TEST_F(KeepAwakeControllerTest, RemainingTimeIsRoundedUpAndZeroStopsTheSession) {
    auto& c = make();
    c.start(AwakeDuration::tenMinutes);
    // Moves the clock without running any timer, so the remaining time must be updated by hand.
    // 600 - 599.7 leaves 0.3 seconds, which rounds up to 1; only a true zero ends the session.
    clock.advance(599.7);
    c.updateRemainingTime();
    EXPECT_EQ(c.remainingSeconds(), 1);
    clock.advance(0.3);
    c.updateRemainingTime();
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_EQ(c.lastStopReason(), StopReason::expired);
    EXPECT_EQ(notices, (std::vector<SessionStopNotice>{SessionStopNotice::timerEnded()}));
}

TEST_F(KeepAwakeControllerTest, WithTheMenuClosedTheCountdownSleepsOnceUntilTheDeadline) {
    auto& c = make();
    c.start(AwakeDuration::oneHour);
    executor.runUntilIdle();
    EXPECT_EQ(executor.nextTimerTime().value_or(0),
              std::min(c.session()->deadline.value(), clock.continuousNow() + 30))
        << "the controller's timer or the statistics ticker";
    // The stored remaining time still reads 3600 with a tenth of a second to go. With the menu
    // closed it is stale by design, so anything that shows it must first call updateRemainingTime.
    executor.advance(3599.9);
    ASSERT_TRUE(c.session());
    EXPECT_EQ(c.remainingSeconds(), 3600) << "nothing woke the countdown before the deadline";
    executor.advance(0.1);
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_EQ(c.lastStopReason(), StopReason::expired);
    EXPECT_EQ(notices, (std::vector<SessionStopNotice>{SessionStopNotice::timerEnded()}));
    EXPECT_EQ(records()[0].outcome, Outcome::expired);
    // The record counts the full 3600 seconds, which shows that the single wake-up came at the
    // deadline itself.
    EXPECT_EQ(records()[0].seconds, 3600);
}

TEST_F(KeepAwakeControllerTest, WithTheMenuOpenTheCountdownTicksEverySecondDownToTheDeadline) {
    auto& c = make();
    c.start(AwakeDuration::tenMinutes);
    // Ten minutes are 600 seconds, so the menu opens with 10 left.
    executor.advance(590);
    c.setMenuIsVisible(true);
    // Opening the menu in the test means three steps: set the flag, refresh the stale value, then
    // reschedule so that the long sleep gives way to one-second ticks.
    c.updateRemainingTime();
    c.scheduleTicker();
    EXPECT_EQ(c.remainingSeconds(), 10);
    std::vector<std::int64_t> shown;
    for (int second = 0; second < 9; ++second) {
        executor.advance(1);
        // The fallback of -1 makes a session that ended too early show up as a wrong number in the
        // list instead of an access to an empty value.
        shown.push_back(c.remainingSeconds().value_or(-1));
    }
    EXPECT_EQ(shown, (std::vector<std::int64_t>{9, 8, 7, 6, 5, 4, 3, 2, 1}));
    executor.advance(1);
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(KeepAwakeControllerTest, AnOpenMenusLastTickLandsOnAFractionalDeadline) {
    auto& c = make();
    EXPECT_TRUE(c.startCountdown(60.5));
    c.setMenuIsVisible(true);
    c.scheduleTicker();
    // After 60 ticks half a second remains and is shown as 1. The next sleep must last only that
    // half second; a full one would end the session at 61 seconds instead of 60.5.
    executor.advance(60);
    EXPECT_EQ(c.remainingSeconds(), 1);
    executor.advance(0.5);
    EXPECT_EQ(c.session(), std::nullopt) << "the wake-up is capped by the deadline";
}

TEST_F(KeepAwakeControllerTest, ClosingTheMenuGoesBackToOneSleepUntilTheDeadline) {
    statistics->setEnabled(false);  // no statistics ticker in the count
    auto& c = make();
    c.start(AwakeDuration::oneHour);
    c.setMenuIsVisible(true);
    c.scheduleTicker();
    executor.advance(5);
    c.setMenuIsVisible(false);
    c.scheduleTicker();
    executor.runUntilIdle();
    // Taken after the executor has settled, so the one timer armed for the closed menu is already
    // included and any further wake-up would raise the count.
    const auto armed = executor.scheduledTimerCount();
    // Together with the 5 seconds above this makes 3599.9, a tenth of a second before the
    // deadline.
    executor.advance(3594.9);
    EXPECT_EQ(executor.scheduledTimerCount(), armed);
    EXPECT_TRUE(c.session());
    executor.advance(0.1);
    EXPECT_EQ(c.session(), std::nullopt);
}

TEST_F(KeepAwakeControllerTest, ACountdownLeftFromAReplacedSessionDoesNothing) {
    auto& c = make();
    c.start(AwakeDuration::tenMinutes);
    executor.advance(300);
    // The replacement starts at second 300 and so ends at 900, while the countdown of the first
    // session is due at 600 and must recognise that the session is no longer its own.
    c.start(AwakeDuration::tenMinutes);
    const Uuid second = c.session()->id;
    executor.advance(300);  // the first session's deadline
    ASSERT_TRUE(c.session());
    EXPECT_EQ(c.session()->id, second);
    EXPECT_TRUE(notices.empty());
    executor.advance(300);
    EXPECT_EQ(c.session(), std::nullopt);
}

TEST_F(KeepAwakeControllerTest, AStoppedSessionsCountdownEndsWithoutTouchingTheNext) {
    auto& c = make();
    c.setMenuIsVisible(true);
    c.start(AwakeDuration::tenMinutes);
    executor.advance(2);
    c.stop(StopReason::user);
    executor.runUntilIdle();
    EXPECT_EQ(executor.armedTimerCount(), 0u) << "nothing keeps ticking";
    c.setMenuIsVisible(false);
    // An indefinite session has no deadline, so only a countdown left over from the stopped one
    // could end it within the hour.
    c.start(AwakeDuration::indefinitely);
    executor.advance(3600);
    EXPECT_TRUE(c.session());
}

TEST_F(KeepAwakeControllerTest, MovingTheWallClockPastTheEndDateEndsTheSessionAtTheNextStep) {
    auto& c = make();
    ASSERT_TRUE(c.startUntil(clock.now().adding(3600)));
    executor.advance(10);
    // The value is current although the menu is closed: a session with an end date keeps stepping,
    // unlike a preset one, because its end can move when the wall clock is changed.
    EXPECT_EQ(c.remainingSeconds(), 3590);
    // Only the wall clock jumps. The continuous clock has run 10 seconds of 3600, so the session
    // can end at the next step only by looking at the date again.
    clock.jumpWallClock(3600);
    executor.advance(1);
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_EQ(c.lastStopReason(), StopReason::expired);
    EXPECT_EQ(notices, (std::vector<SessionStopNotice>{SessionStopNotice::timerEnded()}));
}

TEST_F(KeepAwakeControllerTest, SleepSuspendsTheSessionAndWakeResumesIt) {
    auto& c = make();
    c.start(AwakeDuration::twoHours);
    // A copy to compare with after the sleep and the wake. Equality covers the session as a whole,
    // so it must come back as the same one and not as a fresh start.
    const auto session = c.session();
    executor.advance(60);
    c.systemWillSleep();
    EXPECT_TRUE(c.isSleeping());
    EXPECT_EQ(c.phase(), AwakePhase::suspended);
    EXPECT_EQ(c.lastStopReason(), StopReason::systemSleep);
    EXPECT_TRUE(api->held.empty());
    EXPECT_EQ(c.session(), session);
    EXPECT_EQ(records()[0].outcome, Outcome::suspended);
    // The time is booked up to the moment of sleep, so the pause is not counted as time kept
    // awake.
    EXPECT_EQ(records()[0].seconds, 60);
    EXPECT_EQ(c.statusTitle(), "Paused during system sleep");

    const auto calls = api->calls.size();
    c.systemWillSleep();
    EXPECT_EQ(api->calls.size(), calls) << "a second announcement changes nothing";

    executor.advance(600);
    wake();
    EXPECT_FALSE(c.isSleeping());
    EXPECT_EQ(c.phase(), AwakePhase::active);
    EXPECT_EQ(c.session(), session);
    EXPECT_EQ(api->held.size(), 2u);
    EXPECT_EQ(records()[0].outcome, Outcome::running);
    // The deadline does not shift: 60 seconds awake and 600 asleep both count against the 7200.
    EXPECT_EQ(c.remainingSeconds(), 7200 - 660);
}

TEST_F(KeepAwakeControllerTest, SleepWithoutASessionOnlyNotesIt) {
    auto& c = make();
    c.systemWillSleep();
    EXPECT_TRUE(c.isSleeping());
    EXPECT_EQ(c.phase(), AwakePhase::inactive);
    // Contrast with sleeping during a session, which records system sleep as the stop reason; here
    // nothing was stopped.
    EXPECT_EQ(c.lastStopReason(), std::nullopt);
    EXPECT_TRUE(api->calls.empty());

    // The session is accepted and stored for recovery, but the assertions and the statistics
    // record have to wait for the wake.
    c.start(AwakeDuration::oneHour);  // started while asleep
    EXPECT_EQ(c.phase(), AwakePhase::suspended);
    EXPECT_TRUE(api->calls.empty());
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(recovery->load());
}

// Suspending depends on a clean release. When that fails the session is given up instead of being
// kept for the wake, and its one record ends as failed, not as suspended.
TEST_F(KeepAwakeControllerTest, AFailedReleaseAtSleepFailsTheSession) {
    auto& c = make();
    c.start(AwakeDuration::oneHour);
    failReleases();
    c.systemWillSleep();
    EXPECT_EQ(c.phase(), AwakePhase::failed);
    EXPECT_TRUE(c.cleanupUnconfirmed());
    EXPECT_EQ(c.session(), std::nullopt);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].outcome, Outcome::failed);
}

TEST_F(KeepAwakeControllerTest, ADeadlinePassedDuringSleepStopsTheSessionAtWake) {
    statistics->setEnabled(false);
    auto& c = make();
    c.start(AwakeDuration::tenMinutes);
    // Lets the countdown arm its timer for second 600 before the sleep, so that an overdue timer
    // exists at the end of the test.
    executor.runUntilIdle();
    c.systemWillSleep();
    clock.advance(900);  // asleep: nothing runs until the machine wakes
    wake();
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_EQ(c.lastStopReason(), StopReason::expired);
    EXPECT_EQ(notices, (std::vector<SessionStopNotice>{SessionStopNotice::timerEnded()}));
    EXPECT_TRUE(api->held.empty());
    executor.runUntilIdle();  // the countdown's overdue timer finds nothing to do
    EXPECT_EQ(notices.size(), 1u);
}

// One row of the switch table: the power source at the start, the preference, and whether moving
// to battery must end the session.
struct SwitchCase {
    const char* name;
    PowerSource from;
    bool deactivateOnBattery;
    bool stops;
};

class PowerSwitchTest : public KeepAwakeControllerTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(PowerSwitchTest, OnlyASwitchFromMainsToBatteryWithThePreferenceOnStops) {
    const auto& param = GetParam();
    preferences.setDeactivateOnBattery(param.deactivateOnBattery);
    // Start reads this as the previous source, which the later change is compared with. 80% stays
    // well clear of the low battery rule, so only the switch itself can stop the session.
    machine = environment(param.from, 80);
    auto& c = make();
    c.start(AwakeDuration::indefinitely);
    machine = environment(PowerSource::battery, 80);
    c.environmentChanged(machine);
    EXPECT_EQ(c.session().has_value(), !param.stops);
    if (param.stops) {
        EXPECT_EQ(c.lastStopReason(), StopReason::battery);
        EXPECT_EQ(notices, (std::vector<SessionStopNotice>{SessionStopNotice::switchedToBattery()}));
    }
    // The new environment is kept whether or not the session was stopped.
    EXPECT_EQ(c.environment(), machine);
}

// Only a known mains source counts as the origin of a switch: starting from an unknown source, or
// on battery already, the session goes on even with the preference on.
INSTANTIATE_TEST_SUITE_P(
    Switches, PowerSwitchTest,
    ::testing::Values(SwitchCase{"AcToBatteryOn", PowerSource::ac, true, true},
                      SwitchCase{"AcToBatteryOff", PowerSource::ac, false, false},
                      SwitchCase{"UnknownToBatteryOn", PowerSource::unknown, true, false},
                      SwitchCase{"BatteryToBatteryOn", PowerSource::battery, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeepAwakeControllerTest, AnEnvironmentChangeAppliesTheRules) {
    auto& c = make();
    c.environmentChanged(environment(PowerSource::battery, 5));
    EXPECT_EQ(c.lastStopReason(), std::nullopt) << "no session, nothing to stop";
    // Start reads the machine again, so the 5% announced above does not refuse it.
    machine = environment(PowerSource::ac, std::nullopt);
    c.start(AwakeDuration::indefinitely);
    c.environmentChanged(environment(PowerSource::ac, std::nullopt, ThermalPressure::serious));
    EXPECT_EQ(c.lastStopReason(), StopReason::thermalPressure);
    EXPECT_EQ(notices, (std::vector<SessionStopNotice>{SessionStopNotice::thermalPressure()}));
}

TEST_F(KeepAwakeControllerTest, TurningALowBatteryRuleOnStopsTheSessionAfterReevaluation) {
    preferences.setStopOnLowBattery(false);
    machine = environment(PowerSource::battery, 15);
    auto& c = make();
    c.start(AwakeDuration::indefinitely);
    ASSERT_TRUE(c.session());
    preferences.setStopOnLowBattery(true);
    EXPECT_TRUE(c.session()) << "not inside the preference's write";
    executor.runUntilIdle();
    EXPECT_EQ(c.session(), std::nullopt);
    EXPECT_EQ(c.lastStopReason(), StopReason::lowBattery);
    EXPECT_EQ(notices, (std::vector<SessionStopNotice>{SessionStopNotice::lowBattery(15)}));

    // The tracking was re-armed: a later change is followed too.
    preferences.setStopOnLowBattery(false);
    executor.runUntilIdle();
    c.start(AwakeDuration::indefinitely);
    ASSERT_TRUE(c.session());
    // The lower threshold is set before the rule is switched on and both are delivered together,
    // so 15% is compared with 10 and the session goes on. Raising the threshold to 20 afterwards
    // stops it.
    preferences.setBatteryThreshold(BatteryThreshold::ten);
    preferences.setStopOnLowBattery(true);
    executor.runUntilIdle();
    EXPECT_TRUE(c.session()) << "15% is above the new threshold";
    preferences.setBatteryThreshold(BatteryThreshold::twenty);
    executor.runUntilIdle();
    EXPECT_EQ(c.session(), std::nullopt);
}

TEST_F(KeepAwakeControllerTest, TogglingDisplaySleepKeepsTheSessionAndChangesOnlyTheDisplayAssertion) {
    auto& c = make();
    c.start(AwakeDuration::oneHour);
    const auto session = c.session();
    // The first held entry is the system assertion; the checks below find the same id left alone
    // after the display one is released.
    const auto system = api->held.begin()->first;
    executor.advance(100);

    preferences.setAllowDisplaySleep(true);
    executor.runUntilIdle();
    EXPECT_EQ(c.mode(), AwakeMode::system);
    EXPECT_EQ(c.session(), session);
    EXPECT_EQ(heldTypes(), (std::vector<std::string>{PowerAssertionService::kSystemSleepType}));
    EXPECT_EQ(api->held.begin()->first, system);

    preferences.setAllowDisplaySleep(false);
    executor.runUntilIdle();
    EXPECT_EQ(c.mode(), AwakeMode::systemAndDisplay);
    EXPECT_EQ(c.session(), session);
    EXPECT_EQ(api->held.size(), 2u);
    EXPECT_EQ(api->held.begin()->first, system) << "the system assertion was kept";
    // The new display assertion is limited to what is left of the session, 3600 - 100 = 3500
    // seconds, so it does not outlast the deadline.
    EXPECT_EQ(api->callsOf(Call::Kind::create).back().timeoutSeconds, 3500);
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(c.phase(), AwakePhase::active);
}

TEST_F(KeepAwakeControllerTest, DisplaySleepWithoutASessionOnlyChangesTheNextStartsMode) {
    auto& c = make();
    preferences.setAllowDisplaySleep(true);
    executor.runUntilIdle();
    EXPECT_TRUE(api->calls.empty());
    c.start(AwakeDuration::indefinitely);
    EXPECT_EQ(heldTypes(), (std::vector<std::string>{PowerAssertionService::kSystemSleepType}));
}

TEST_F(KeepAwakeControllerTest, AReleasedControllerIgnoresPreferenceChangesAndEndsItsTasks) {
    auto& c = make();
    c.setMenuIsVisible(true);
    c.start(AwakeDuration::oneHour);
    executor.runUntilIdle();
    // Destroys the controller in the middle of a session with its countdown armed, so the
    // reference c must not be used from here on.
    controller.reset();
    preferences.setAllowDisplaySleep(true);
    preferences.setStopOnThermalPressure(false);
    // Runs past the deadline of the abandoned countdown and delivers both preference changes,
    // which must not reach the destroyed controller.
    executor.advance(3600);
    EXPECT_TRUE(api->held.empty()) << "the assertion service released everything with the controller";
}

// Idle cost: what the controller arms on the executor. Statistics recording is switched off so that
// the store's own 30 s ticker is not in the count; the last test accounts for it instead.
TEST_F(KeepAwakeControllerTest, AnIndefiniteSessionWithTheMenuClosedArmsNoTimer) {
    statistics->setEnabled(false);
    auto& c = make();
    // Counted after construction, so the difference covers only what the session arms.
    const auto before = executor.scheduledTimerCount();
    c.start(AwakeDuration::indefinitely);
    // Eight hours without a single timer: with no deadline and no visible menu there is nothing to
    // wake up for.
    executor.advance(8 * 3600);
    EXPECT_EQ(executor.scheduledTimerCount() - before, 0u);
    EXPECT_TRUE(c.session());
}

TEST_F(KeepAwakeControllerTest, AOneHourSessionArmsExactlyOneTimer) {
    statistics->setEnabled(false);
    auto& c = make();
    const auto before = executor.scheduledTimerCount();
    c.start(AwakeDuration::oneHour);
    executor.advance(3600);
    EXPECT_EQ(c.session(), std::nullopt);
    // The count covers the whole life of the session: one timer for the deadline, with nothing
    // armed before it or on expiry.
    EXPECT_EQ(executor.scheduledTimerCount() - before, 1u);
}

TEST_F(KeepAwakeControllerTest, WithStatisticsOnOnlyTheStoresTickerIsAdded) {
    auto& c = make();
    c.start(AwakeDuration::oneHour);
    executor.runUntilIdle();
    EXPECT_EQ(executor.armedTimerCount(), 2u) << "the countdown and the store's ticker";
    const auto before = executor.scheduledTimerCount();
    executor.advance(1800);
    // 1800 / 30 gives 60 ticks. The countdown adds none, because its single timer for second 3600
    // was armed before the count was taken.
    EXPECT_EQ(executor.scheduledTimerCount() - before, 1800u / 30u)
        << "one per statistics tick, none of ours";
    EXPECT_TRUE(c.session());
}

}  // namespace
}  // namespace zavrino
