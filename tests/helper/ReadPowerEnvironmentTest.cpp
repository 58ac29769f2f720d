/*
 * Checks how the power source, battery level and thermal state are combined into one
 * PowerEnvironment. A table of snapshots is fed through fakes to pin down the rules for battery
 * entries, and a second test runs the same function over the simulated platform, whose state lives
 * under a temporary directory. In both, the result is compared as a whole value, so a wrong field
 * fails the check even when the others match.
 */
#include "common/ReadPowerEnvironment.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "FakePowerSources.hpp"
#include "FakeThermalState.hpp"
#include "TempDir.hpp"
#include "platform/simulated/SimulatedPowerSources.hpp"
#include "platform/simulated/SimulatedThermalState.hpp"

namespace zavrino {
namespace {

using Json = nlohmann::json;
using platform::PowerSourcesSnapshot;

// Both capacities are Json rather than integers so that a case can pass text or a fraction. Each
// inner pair starts with a string, which makes nlohmann::json build an object and not an array.
Json internal(Json current, Json max) {
    return {{"Type", "InternalBattery"}, {"Current Capacity", current}, {"Max Capacity", max}};
}

// The table separates two answers: onBattery follows the providing type alone, and percent follows
// the battery entries alone. An unusable battery therefore leaves percent empty while onBattery
// stays true.
TEST(ReadPowerEnvironmentTest, ReadsSourceLastUsableInternalBatteryAndThermalState) {
    struct Case {
        const char* name;
        std::optional<PowerSourcesSnapshot> snapshot;
        std::optional<bool> onBattery;
        std::optional<std::int64_t> percent;
    };
    // Fixes the providing type to battery power, so the cases built with it differ only in their
    // descriptions.
    const auto onBattery = [](std::vector<Json> descriptions) {
        return PowerSourcesSnapshot{"Battery Power", std::move(descriptions)};
    };
    // Apart from its type this entry is a usable battery at 50 percent, so an empty result can
    // only come from the type.
    Json ups = internal(50, 100);
    ups["Type"] = "UPS";
    Json absent = internal(60, 100);
    absent["Is Present"] = false;
    // The level is current times 100 divided by max, rounded up: 30 of 60 gives 50, and 1 of 3
    // gives 33.3 and so 34. Bounds are inclusive, as 0 and 100 of 100 both count, while 101 of 100
    // is dropped and not clamped. With several entries the last usable one wins, so 10 followed by
    // 90 gives 90, but 10 followed by an entry with max 0 stays 10.
    const std::vector<Case> cases = {
        {"no information", std::nullopt, std::nullopt, std::nullopt},
        {"mains without battery", PowerSourcesSnapshot{"AC Power", {}}, false, std::nullopt},
        {"mains with battery", PowerSourcesSnapshot{"AC Power", {internal(30, 60)}}, false, 50},
        {"uninterruptible power supply providing", PowerSourcesSnapshot{"UPS Power", {internal(40, 100)}},
         std::nullopt, 40},
        {"no providing type", PowerSourcesSnapshot{std::nullopt, {}}, std::nullopt, std::nullopt},
        {"third rounds up", onBattery({internal(1, 3)}), true, 34},
        {"empty", onBattery({internal(0, 100)}), true, 0},
        {"full", onBattery({internal(100, 100)}), true, 100},
        {"current above max", onBattery({internal(101, 100)}), true, std::nullopt},
        {"max zero", onBattery({internal(0, 0)}), true, std::nullopt},
        {"negative current", onBattery({internal(-1, 100)}), true, std::nullopt},
        {"capacity as text", onBattery({internal("50", 100)}), true, std::nullopt},
        {"capacity as fraction", onBattery({internal(50.5, 100)}), true, std::nullopt},
        {"non-internal source never counts", onBattery({ups}), true, std::nullopt},
        {"the later of two usable batteries", onBattery({internal(10, 100), internal(90, 100)}), true, 90},
        {"an unusable later battery keeps the earlier level", onBattery({internal(10, 100), internal(5, 0)}),
         true, 10},
        {"presence is not asked", onBattery({absent}), true, 60},
        {"entries that are no description", onBattery({Json("junk"), Json(5), internal(30, 60)}), true, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakePowerSources sources;
        sources.setSnapshot(c.snapshot);
        testing::FakeThermalState thermal;
        // The same thermal value goes into each case, showing that it is passed through even when
        // there is no power information.
        thermal.setThermalState(3);
        EXPECT_EQ(readPowerEnvironment(sources, thermal), (PowerEnvironment{c.onBattery, c.percent, 3}));
    }
}

TEST(ReadPowerEnvironmentTest, ReadsTheSimulatedMachine) {
    testing::TempDir root;
    const auto paths = platform::Paths::simulated(root.path());
    platform::SimulatedPowerSources sources(paths);
    platform::SimulatedThermalState thermal(paths);
    // Nothing has been written under the fresh root yet: the power fields are empty, whereas the
    // thermal state reads as 0.
    EXPECT_EQ(readPowerEnvironment(sources, thermal), (PowerEnvironment{std::nullopt, std::nullopt, 0}));

    sources.write(PowerSourcesSnapshot{"Battery Power", {internal(40, 80)}});
    // Text that is not a number must surface as the unreadable state, without disturbing the power
    // reading of 40 of 80, which is 50 percent.
    thermal.writeRaw("hot");
    EXPECT_EQ(readPowerEnvironment(sources, thermal),
              (PowerEnvironment{true, 50, platform::ThermalState::unreadable}));
}

}  // namespace
}  // namespace zavrino
