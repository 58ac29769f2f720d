/*
 * Checks how raw readings of the power sources and the thermal state become the values that make
 * up a ProtectionEnvironment. PowerStatus::from() reduces a snapshot to source, percentage and
 * battery presence, ThermalPressure maps a numeric state, and ProtectionEnvironment::current()
 * joins the two. A reading that cannot be used leads to an unknown source, a missing percentage or
 * unknown pressure, not to an error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FakePowerSources.hpp"
#include "FakeThermalState.hpp"
#include "app/engine/PowerStatus.hpp"
#include "app/engine/ProtectionEnvironment.hpp"

namespace zavrino {
namespace {

using Json = nlohmann::json;
using platform::PowerSourcesSnapshot;

// Takes Json values instead of numbers so that a case can put text, a Boolean, a fraction or null
// where a number belongs.
Json battery(Json current, Json max, Json present = true) {
    return {{"Type", "InternalBattery"},
            {"Is Present", present},
            {"Current Capacity", current},
            {"Max Capacity", max}};
}

TEST(PowerStatusTest, ReadsSourceAndFirstPresentBuiltInBattery) {
    struct Case {
        const char* name;
        std::optional<PowerSourcesSnapshot> snapshot;
        PowerStatus expected;
    };
    const auto onBattery = [](std::vector<Json> descriptions) {
        return PowerSourcesSnapshot{"Battery Power", std::move(descriptions)};
    };
    // Expected when the chosen battery is present but its capacities are unusable: source and
    // presence survive, just the percentage is missing.
    const PowerStatus batteryWithoutPercent{PowerSource::battery, std::nullopt, true};
    // Erasing the key tests a missing entry, which is a different input from the null case below.
    Json withoutCurrent = battery(50, 100);
    withoutCurrent.erase("Current Capacity");
    Json withoutPresence = battery(50, 100);
    withoutPresence.erase("Is Present");
    Json ups = battery(50, 100);
    ups["Type"] = "UPS";

    // The percentage is current over maximum, rounded up: 50 of 200 is 25, and 1 of 3 is 33.3 and
    // becomes 34. Both must be whole numbers that fit a signed 64-bit integer, with the maximum
    // above zero and the current value between 0 and the maximum. -1 of -2 would divide to 50, so
    // checking the result alone would let it through. The first present internal battery decides,
    // even if unusable; no later one replaces it.
    const std::vector<Case> cases = {
        {"no information", std::nullopt, {PowerSource::unknown, std::nullopt, false}},
        {"desktop on mains", PowerSourcesSnapshot{"AC Power", {}}, {PowerSource::ac, std::nullopt, false}},
        {"quarter", onBattery({battery(50, 200)}), {PowerSource::battery, 25, true}},
        {"third rounds up", onBattery({battery(1, 3)}), {PowerSource::battery, 34, true}},
        {"full", onBattery({battery(100, 100)}), {PowerSource::battery, 100, true}},
        {"empty", onBattery({battery(0, 100)}), {PowerSource::battery, 0, true}},
        {"max zero", onBattery({battery(0, 0)}), batteryWithoutPercent},
        {"current above max", onBattery({battery(101, 100)}), batteryWithoutPercent},
        {"negative current", onBattery({battery(-1, 100)}), batteryWithoutPercent},
        {"negative max", onBattery({battery(-1, -2)}), batteryWithoutPercent},
        {"current missing", onBattery({withoutCurrent}), batteryWithoutPercent},
        {"current as text", onBattery({battery("50", 100)}), batteryWithoutPercent},
        {"max as fraction", onBattery({battery(50, 100.5)}), batteryWithoutPercent},
        {"current as Boolean", onBattery({battery(true, 100)}), batteryWithoutPercent},
        {"current null", onBattery({battery(nullptr, 100)}), batteryWithoutPercent},
        {"max beyond 64 bits", onBattery({battery(1, Json(std::uint64_t{18446744073709551615u}))}),
         batteryWithoutPercent},
        {"absent battery before a present one",
         onBattery({battery(10, 100, false), battery(80, 100)}),
         {PowerSource::battery, 80, true}},
        {"presence as text is no presence",
         onBattery({battery(10, 100, "true"), battery(80, 100)}),
         {PowerSource::battery, 80, true}},
        {"presence missing is no presence",
         onBattery({withoutPresence}),
         {PowerSource::battery, std::nullopt, false}},
        {"the first present battery wins even unusable", onBattery({battery(5, 0), battery(80, 100)}),
         batteryWithoutPercent},
        {"a non-internal source is ignored", onBattery({ups}), {PowerSource::battery, std::nullopt, false}},
        {"a type that is not text is ignored",
         onBattery({Json{{"Type", 1}, {"Is Present", true}}}),
         {PowerSource::battery, std::nullopt, false}},
        {"entries that are no description are dropped",
         onBattery({Json("junk"), Json(5), battery(30, 60)}),
         {PowerSource::battery, 50, true}},
        {"unknown providing type keeps the battery",
         PowerSourcesSnapshot{"UPS Power", {battery(40, 100)}},
         {PowerSource::unknown, 40, true}},
        {"no providing type",
         PowerSourcesSnapshot{std::nullopt, {}},
         {PowerSource::unknown, std::nullopt, false}},
        {"type compared exactly",
         PowerSourcesSnapshot{"ac power", {}},
         {PowerSource::unknown, std::nullopt, false}},
    };
    // The case name is printed on failure, as the loop would otherwise not tell which input went
    // wrong.
    for (const auto& c : cases)
        EXPECT_EQ(PowerStatus::from(c.snapshot), c.expected) << c.name;
}

TEST(PowerStatusTest, ThermalStatesMapToPressures) {
    struct Case {
        std::int64_t state;
        ThermalPressure pressure;
        bool elevated;
    };
    // States outside 0 to 3 become unknown, which does not count as elevated; just serious and
    // critical do.
    const std::vector<Case> cases = {
        {0, ThermalPressure::nominal, false}, {1, ThermalPressure::fair, false},
        {2, ThermalPressure::serious, true},  {3, ThermalPressure::critical, true},
        {4, ThermalPressure::unknown, false}, {-1, ThermalPressure::unknown, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ThermalPressure::fromThermalState(c.state), c.pressure) << c.state;
        EXPECT_EQ(ThermalPressure::fromThermalState(c.state).isElevated(), c.elevated) << c.state;
    }
    // Walking allCases() makes a newly listed pressure take part in the round trip through text
    // without a change here.
    for (ThermalPressure p : ThermalPressure::allCases())
        EXPECT_EQ(ThermalPressure::fromString(p.toString()), p);
    // Names are matched with their case, and a text that is no name gives no value instead of
    // unknown.
    EXPECT_EQ(ThermalPressure::fromString("Serious"), std::nullopt);
}

TEST(PowerStatusTest, EnvironmentIsReadFreshFromBothReaders) {
    testing::FakePowerSources sources;
    testing::FakeThermalState thermal;
    // Untouched fakes report no power information and the nominal state.
    EXPECT_EQ(ProtectionEnvironment::current(sources, thermal),
              (ProtectionEnvironment{{PowerSource::unknown, std::nullopt, false}, ThermalPressure::nominal}));

    sources.setBattery("Battery Power", 81);
    thermal.setThermalState(2);
    // Kept as a value to compare with: when the charge then drops from 81 to 80, a second reading
    // must differ, which a cached result would not.
    const auto first = ProtectionEnvironment::current(sources, thermal);
    EXPECT_EQ(first, (ProtectionEnvironment{{PowerSource::battery, 81, true}, ThermalPressure::serious}));

    sources.setBattery("Battery Power", 80);
    EXPECT_NE(ProtectionEnvironment::current(sources, thermal), first);

    // Before any reading the controller holds an environment where nothing is known.
    EXPECT_EQ(ProtectionEnvironment{},
              (ProtectionEnvironment{{PowerSource::unknown, std::nullopt, false}, ThermalPressure::unknown}));
}

}  // namespace
}  // namespace zavrino
