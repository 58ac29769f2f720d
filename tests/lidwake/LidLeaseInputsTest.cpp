/*
 * Checks how desiredLease turns a set of inputs into a lease or into none. The tests start from
 * wanted(), whose inputs give a lease, change what the case is about and compare the result. The
 * battery and both clocks are callbacks that refer to a Readings object, so a test can set what
 * they answer and count how often they are asked. That object must outlive the inputs built from
 * it.
 */
#include "app/lidwake/LidLeaseInputs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zavrino {
namespace {

// The parse result is dereferenced unchecked, so the text must stay a valid UUID.
const Uuid kSession = *Uuid::parse("6F1C2B7A-3D4E-4F50-9A61-7B8C9D0E1F20");
const Uuid kOther = *Uuid::parse("0A1B2C3D-4E5F-4061-8273-9A8B7C6D5E4F");
// The two clocks start far apart, so a deadline handed on without conversion shows up: 4,600 on
// the session clock corresponds to 53,600 on the uptime clock.
constexpr double kUptime = 50'000;
constexpr double kSessionClock = 1'000;

/// Inputs under which a lease is wanted: protection on, service ready, an active one-hour countdown.
/// The readings count how often they are taken.
struct Readings {
    int battery = 0;
    // Shared by both clock callbacks, so reading each clock once adds two.
    int clocks = 0;
    bool hasBattery = true;
    double uptime = kUptime;
    double sessionClock = kSessionClock;
};

LidLeaseInputs wanted(Readings& readings) {
    LidLeaseInputs inputs;
    inputs.requested = true;
    inputs.serviceReady = true;
    inputs.phase = AwakePhase::active;
    inputs.session =
        KeepAwakeSession{kSession, AwakeDuration::oneHour, std::nullopt, std::nullopt, kSessionClock + 3600};
    inputs.hasInternalBattery = [&readings] {
        ++readings.battery;
        return readings.hasBattery;
    };
    inputs.uptime = [&readings] {
        ++readings.clocks;
        return readings.uptime;
    };
    inputs.sessionClockNow = [&readings] {
        ++readings.clocks;
        return readings.sessionClock;
    };
    return inputs;
}

TEST(LidLeaseInputsTest, EachConditionOfNoLeaseGivesNoneWithoutReadingTheMachine) {
    struct Case {
        const char* name;
        std::function<void(LidLeaseInputs&)> change;
        /// A lease would be wanted of a ready service: the service alone stands in the way.
        bool wantedIfServiceReady;
    };
    // In the order the rule tests them.
    const std::vector<Case> cases = {
        {"stopping", [](LidLeaseInputs& in) { in.stopping = true; }, false},
        {"managing the service", [](LidLeaseInputs& in) { in.managingService = true; }, false},
        {"not requested", [](LidLeaseInputs& in) { in.requested = false; }, false},
        {"service not ready", [](LidLeaseInputs& in) { in.serviceReady = false; }, true},
        {"session suspended", [](LidLeaseInputs& in) { in.phase = AwakePhase::suspended; }, false},
        {"session failed", [](LidLeaseInputs& in) { in.phase = AwakePhase::failed; }, false},
        {"inactive", [](LidLeaseInputs& in) { in.phase = AwakePhase::inactive; }, false},
        {"no session", [](LidLeaseInputs& in) { in.session.reset(); }, false},
    };
    for (const auto& c : cases) {
        Readings readings;
        LidLeaseInputs inputs = wanted(readings);
        // Asserted before the change, so that a missing lease afterwards can only come from the
        // one thing the row alters.
        ASSERT_TRUE(inputs.desiredLease()) << c.name << ": the unchanged inputs want a lease";
        ASSERT_TRUE(inputs.wantedIfServiceReady()) << c.name;
        // The checks above may already have read the battery and the clocks. The callbacks refer
        // to this same object, so assigning a fresh value resets the counters they go on using.
        readings = Readings{};
        c.change(inputs);
        EXPECT_EQ(inputs.desiredLease(), std::nullopt) << c.name;
        EXPECT_EQ(inputs.wantedIfServiceReady(), c.wantedIfServiceReady) << c.name;
        // Covers both calls above, so the row with the unready service must also get its true
        // answer without a reading.
        EXPECT_EQ(readings.battery + readings.clocks, 0) << c.name;
    }
}

TEST(LidLeaseInputsTest, DeadlinesFollowTheKindOfSessionAndARenewalKeepsTheAcceptedDeadline) {
    const Date endDate = Date::fromReferenceSeconds(820'000'000);
    struct Case {
        const char* name;
        std::optional<Date> endDate;
        std::optional<double> deadline;
        std::optional<LidLease> lastLease;
        /// Time passed on both clocks since the session started.
        double elapsed;
        std::optional<double> continuousDeadline;
        std::optional<Date> absoluteDeadline;
    };
    LidLease accepted;
    accepted.sessionID = kSession;
    accepted.continuousDeadline = kUptime + 3600;
    // Same session but no deadline: a matching lease is followed even in what it lacks, where a
    // fresh calculation would give 53,600.
    LidLease acceptedWithoutDeadline;
    acceptedWithoutDeadline.sessionID = kSession;
    LidLease othersLease = accepted;
    othersLease.sessionID = kOther;
    // Far from the expected 53,600, so taking over the other session's deadline would fail the
    // row.
    othersLease.continuousDeadline = 1;

    const std::vector<Case> cases = {
        {"countdown: the time left on the daemon's clock", std::nullopt, kSessionClock + 3600, std::nullopt,
         0, kUptime + 3600, std::nullopt},
        {"countdown half-way", std::nullopt, kSessionClock + 3600, std::nullopt, 1800, kUptime + 3600,
         std::nullopt},
        {"countdown past its deadline: negative time left", std::nullopt, kSessionClock + 3600, std::nullopt,
         4000, kUptime + 3600, std::nullopt},
        {"until a date: only the date, also with a deadline", endDate, kSessionClock + 3600, std::nullopt, 0,
         std::nullopt, endDate},
        {"indefinite: neither", std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt},
        {"the accepted lease's deadline, an hour later", std::nullopt, kSessionClock + 3600, accepted, 3600,
         kUptime + 3600, std::nullopt},
        {"the accepted lease had none: none", std::nullopt, kSessionClock + 3600, acceptedWithoutDeadline,
         600, std::nullopt, std::nullopt},
        {"another session's lease does not count", std::nullopt, kSessionClock + 3600, othersLease, 60,
         kUptime + 3600, std::nullopt},
    };
    for (const auto& c : cases) {
        Readings readings;
        // Both clocks move by the same amount, so the converted deadline stays put. Half-way,
        // 4,600 - 2,800 leaves 1,800 s, and 51,800 + 1,800 is 53,600. At 4,000 s the time left is
        // -400, and 54,000 - 400 is again 53,600; cutting negative time off at zero would give
        // 54,000 instead.
        readings.uptime = kUptime + c.elapsed;
        readings.sessionClock = kSessionClock + c.elapsed;
        LidLeaseInputs inputs = wanted(readings);
        inputs.session->endDate = c.endDate;
        // Assigned even when empty, which clears the one-hour deadline that wanted() put there.
        inputs.session->deadline = c.deadline;
        inputs.lastLease = c.lastLease;
        const auto lease = inputs.desiredLease();
        ASSERT_TRUE(lease) << c.name;
        EXPECT_EQ(lease->sessionID, kSession) << c.name;
        // Compared exactly, which works because the clock values and deadlines here are whole
        // numbers that a double holds without rounding.
        EXPECT_EQ(lease->continuousDeadline, c.continuousDeadline) << c.name;
        EXPECT_EQ(lease->absoluteDeadline, c.absoluteDeadline) << c.name;
    }
}

TEST(LidLeaseInputsTest, BatteryRulesExistOnlyWithABuiltInBatteryWhileThermalProtectionAlwaysFollows) {
    struct Case {
        bool hasBattery;
        bool stopOnLowBattery;
        bool deactivateOnBattery;
        bool stopOnThermalPressure;
        std::optional<std::int64_t> threshold;
        bool stopOnBattery;
    };
    // The 20 is the threshold the inputs carry by default, since neither wanted() nor this test
    // sets one. In the fifth row every rule is switched on but there is no battery: both battery
    // rules drop out and thermal protection remains.
    const Case cases[] = {
        {true, true, true, true, 20, true},
        {true, false, false, false, std::nullopt, false},
        {true, true, false, false, 20, false},
        {true, false, true, true, std::nullopt, true},
        {false, true, true, true, std::nullopt, false},
        {false, true, true, false, std::nullopt, false},
        {false, false, false, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        Readings readings;
        readings.hasBattery = c.hasBattery;
        LidLeaseInputs inputs = wanted(readings);
        inputs.stopOnLowBattery = c.stopOnLowBattery;
        inputs.deactivateOnBattery = c.deactivateOnBattery;
        inputs.stopOnThermalPressure = c.stopOnThermalPressure;
        const auto lease = inputs.desiredLease();
        ASSERT_TRUE(lease);
        const std::string trace = std::string("battery ") + (c.hasBattery ? "yes" : "no") + ", low " +
                                  (c.stopOnLowBattery ? "on" : "off") + ", on battery " +
                                  (c.deactivateOnBattery ? "on" : "off");
        EXPECT_EQ(lease->lowBatteryThreshold, c.threshold) << trace;
        EXPECT_EQ(lease->stopOnBattery, c.stopOnBattery) << trace;
        EXPECT_EQ(lease->thermalProtection, c.stopOnThermalPressure) << trace;
        // Holds for every row, so the battery is read even when both battery rules are off, and
        // not a second time when both are on.
        EXPECT_EQ(readings.battery, 1) << trace << ": the battery is read once";
    }
}

TEST(LidLeaseInputsTest, TheThresholdIsTheChosenPercent) {
    for (const BatteryThreshold threshold : BatteryThreshold::allCases()) {
        Readings readings;
        LidLeaseInputs inputs = wanted(readings);
        // The threshold appears only with this switch on and a battery present, which Readings
        // reports by default.
        inputs.stopOnLowBattery = true;
        inputs.batteryThreshold = threshold;
        EXPECT_EQ(inputs.desiredLease()->lowBatteryThreshold, threshold.rawValue());
    }
    // The loop compares with rawValue() itself and would not notice a wrong raw value; this case
    // ties one choice to a literal number.
    Readings readings;
    LidLeaseInputs inputs = wanted(readings);
    inputs.stopOnLowBattery = true;
    inputs.batteryThreshold = BatteryThreshold::fifty;
    EXPECT_EQ(inputs.desiredLease()->lowBatteryThreshold, 50);
}

}  // namespace
}  // namespace zavrino
