// The maintenance tick runs every 5 s for the life of the machine. This program holds a lease and runs
// idle ticks (every rule checked, nothing fires, sleep still disabled):
//
//   lid_power_engine_tick_bench                    times both kinds of tick below and holds each against
//                                                  its target; exits non-zero when either is over it
//   lid_power_engine_tick_bench <ticks>            the engine alone, on an in-memory machine
//   lid_power_engine_tick_bench <ticks> machine    a whole maintenance step on a simulated machine in a
//                                                  temporary folder: continuous time, wall clock, power
//                                                  environment from its files, the tick, and the tick's
//                                                  read of the sleep setting from its file
//
// With a count of ticks it is a driver for callgrind: run it with 0 and with many ticks; the difference
// in instructions divided by the ticks is the cost of one tick.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ContinuousTimeSeconds.hpp"
#include "common/ReadPowerEnvironment.hpp"
#include "common/ReadSleepDisabledProperty.hpp"
#include "foundation/Logger.hpp"
#include "helper/LidPowerEngine.hpp"
#include "platform/simulated/SimulatedPowerSources.hpp"
#include "platform/simulated/SimulatedSleepSetting.hpp"
#include "platform/simulated/SimulatedThermalState.hpp"

#include "Targets.hpp"

namespace {

using namespace zavrino;
using Clock = std::chrono::steady_clock;

/// What one tick may cost. The engine's checks are arithmetic on values it holds; a whole step also reads
/// the clocks and three small files. At one tick every 5 s, 500 us is a hundredth of a per cent of one
/// core.
constexpr double kEngineTargetMicroseconds = 1;
constexpr double kMaintenanceTargetMicroseconds = 500;

/// The engine's log lines (a lease applied) would only drown the figures.
std::shared_ptr<platform::LogSink> quiet() {
    return std::make_shared<platform::CapturingLogSink>();
}

/// Seconds the ticks took; none when the lease ended, so that the ticks did not do what they should.
using Timing = std::optional<double>;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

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

Timing engineAlone(long ticks) {
    const double now = 1000;
    LidPowerEngine engine(
        std::make_unique<InMemoryMachine>(), [now] { return now; }, [] {}, {}, quiet());
    const PowerEnvironment environment{false, 80, 0};
    const Date date = Date::fromReferenceSeconds(800'000'000);
    engine.apply(everyRule(), kApplicant, now, date, environment);
    const auto started = Clock::now();
    for (long i = 0; i < ticks; ++i)
        engine.tick(now, date, environment);  // within the renewal time
    const double seconds = secondsSince(started);
    return engine.lease() ? Timing(seconds) : std::nullopt;
}

Timing wholeMaintenance(long ticks) {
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

    LidPowerEngine engine(
        std::make_unique<SimulatedMachine>(paths), continuousTimeSeconds, [] {}, {}, quiet());
    engine.apply(everyRule(), kApplicant, continuousTimeSeconds(),
                 Date::fromSystemClock(std::chrono::system_clock::now()),
                 readPowerEnvironment(sources, thermal));
    const auto started = Clock::now();
    for (long i = 0; i < ticks; ++i) {
        // What one maintenance operation reads before its tick, in the same order.
        const double now = continuousTimeSeconds();
        const Date date = Date::fromSystemClock(std::chrono::system_clock::now());
        const PowerEnvironment environment = readPowerEnvironment(sources, thermal);
        engine.tick(now, date, environment);
    }
    const double seconds = secondsSince(started);
    const bool held = engine.lease().has_value();
    std::filesystem::remove_all(root);
    return held ? Timing(seconds) : std::nullopt;
}

/// Microseconds of one tick: the median of `runs` runs of `ticks` ticks each; none when a lease ended.
std::optional<double> microsecondsPerTick(const std::function<Timing(long)>& run, long ticks, int runs) {
    std::vector<double> perTick;
    for (int i = 0; i < runs; ++i) {
        const Timing seconds = run(ticks);
        if (!seconds)
            return std::nullopt;
        perTick.push_back(*seconds * 1e6 / static_cast<double>(ticks));
    }
    std::sort(perTick.begin(), perTick.end());
    return perTick[perTick.size() / 2];
}

/// One line: the figure, its target, and whether it is met.
void report(bench::Targets& targets, const char* what, double microseconds, double target) {
    // A tick every 5 s: the share of one processor core that the ticks take.
    const double share = microseconds / 5e6 * 100;
    std::printf("  %-26s %10.3f us per tick = %.1e %% of a core  (target <= %g us)  %s\n", what, microseconds,
                share, target, targets.verdict(microseconds <= target));
}

int measure() {
    constexpr int kRuns = 5;
    const auto engine = microsecondsPerTick(engineAlone, 200'000, kRuns);
    const auto machine = microsecondsPerTick(wholeMaintenance, 5'000, kRuns);
    if (!engine || !machine) {
        std::fprintf(stderr, "lid_power_engine_tick_bench: the lease ended\n");
        return 1;
    }
    std::printf(
        "lid_power_engine_tick_bench: one idle tick with a lease held, one every 5 s; medians of %d runs\n",
        kRuns);
    bench::Targets targets;
    report(targets, "the engine alone", *engine, kEngineTargetMicroseconds);
    report(targets, "a whole maintenance step", *machine, kMaintenanceTargetMicroseconds);
    return targets.exitStatus();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return measure();
    const long ticks = std::strtol(argv[1], nullptr, 10);
    const bool machine = argc > 2 && std::string(argv[2]) == "machine";
    const Timing timing = machine ? wholeMaintenance(ticks) : engineAlone(ticks);
    if (!timing)
        std::cerr << "the lease ended\n";
    return timing ? 0 : 1;
}
