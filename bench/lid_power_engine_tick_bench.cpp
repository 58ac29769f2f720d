// The maintenance tick runs every 5 s for the life of the machine. This driver holds a lease and runs
// idle ticks (every rule checked, nothing fires, sleep still disabled), so that callgrind can count
// what one tick costs:
//
//   lid_power_engine_tick_bench <ticks>            the engine alone, on an in-memory machine
//   lid_power_engine_tick_bench <ticks> machine    a whole maintenance step on a simulated machine in a
//                                                  temporary folder: continuous time, wall clock, power
//                                                  environment from its files, the tick, and the tick's
//                                                  read of the sleep setting from its file
//
// Run it with 0 and with many ticks; the difference in instructions divided by the ticks is the cost
// of one tick.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "common/ContinuousTimeSeconds.hpp"
#include "common/ReadPowerEnvironment.hpp"
#include "common/ReadSleepDisabledProperty.hpp"
#include "helper/LidPowerEngine.hpp"
#include "platform/simulated/SimulatedPowerSources.hpp"
#include "platform/simulated/SimulatedSleepSetting.hpp"
#include "platform/simulated/SimulatedThermalState.hpp"

namespace {

using namespace zavrino;

class InMemoryMachine final : public LidPowerSystem {
  public:
    bool readSleepDisabled() override { return sleepDisabled_; }
    void setSleepDisabled(bool target) override { sleepDisabled_ = target; }
    bool ownershipMarkerExists() override { return marker_; }
    void createOwnershipMarker() override { marker_ = true; }
    void removeOwnershipMarker() override { marker_ = false; }
    std::size_t endLeftoverWrites() override { return 0; }

  private:
    bool sleepDisabled_ = false;
    bool marker_ = false;
};

/// Reads the setting from the simulated machine; writes go straight to its file (no pmset child).
class SimulatedMachine final : public LidPowerSystem {
  public:
    explicit SimulatedMachine(platform::Paths paths) : paths_(std::move(paths)), setting_(paths_) {}
    bool readSleepDisabled() override { return readSleepDisabledProperty(paths_); }
    void setSleepDisabled(bool target) override { setting_.write(target); }
    bool ownershipMarkerExists() override { return marker_; }
    void createOwnershipMarker() override { marker_ = true; }
    void removeOwnershipMarker() override { marker_ = false; }
    std::size_t endLeftoverWrites() override { return 0; }

  private:
    platform::Paths paths_;
    SimulatedSleepSetting setting_;
    bool marker_ = false;
};

/// The user whose application holds the lease.
constexpr LidPowerEngine::UserID kApplicant = 501;

LidLease everyRule() {
    LidLease lease;
    lease.sessionID = Uuid::random();
    lease.continuousDeadline = 1e12;
    lease.absoluteDeadline = Date::fromReferenceSeconds(1e12);
    lease.lowBatteryThreshold = 20;
    lease.thermalProtection = true;
    lease.stopOnBattery = true;
    return lease;
}

int engineAlone(long ticks) {
    const double now = 1000;
    LidPowerEngine engine(
        std::make_unique<InMemoryMachine>(), [now] { return now; }, [] {});
    const PowerEnvironment environment{false, 80, 0};
    const Date date = Date::fromReferenceSeconds(800'000'000);
    engine.apply(everyRule(), kApplicant, now, date, environment);
    for (long i = 0; i < ticks; ++i)
        engine.tick(now, date, environment);  // within the renewal time
    return engine.lease() ? 0 : 1;
}

int wholeMaintenance(long ticks) {
    const auto root =
        std::filesystem::temp_directory_path() / ("zavrino-tick-bench-" + std::to_string(::getpid()));
    const auto paths = platform::Paths::simulated(root);
    SimulatedSleepSetting(paths).createRootDomain();
    SimulatedSleepSetting(paths).write(false);
    const platform::SimulatedPowerSources sources(paths);
    sources.write(platform::PowerSourcesSnapshot{
        "AC Power", {{{"Type", "InternalBattery"}, {"Current Capacity", 80}, {"Max Capacity", 100}}}});
    const platform::SimulatedThermalState thermal(paths);
    thermal.write(0);

    LidPowerEngine engine(std::make_unique<SimulatedMachine>(paths), continuousTimeSeconds, [] {});
    engine.apply(everyRule(), kApplicant, continuousTimeSeconds(),
                 Date::fromSystemClock(std::chrono::system_clock::now()),
                 readPowerEnvironment(sources, thermal));
    for (long i = 0; i < ticks; ++i) {
        // What one maintenance operation reads before its tick, in the same order.
        const double now = continuousTimeSeconds();
        const Date date = Date::fromSystemClock(std::chrono::system_clock::now());
        const PowerEnvironment environment = readPowerEnvironment(sources, thermal);
        engine.tick(now, date, environment);
    }
    const bool held = engine.lease().has_value();
    std::filesystem::remove_all(root);
    return held ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const long ticks = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
    const bool machine = argc > 2 && std::string(argv[2]) == "machine";
    const int status = machine ? wholeMaintenance(ticks) : engineAlone(ticks);
    if (status != 0)
        std::cerr << "the lease ended\n";
    return status;
}
