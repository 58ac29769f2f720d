/*
 * Wires a KeepAwakeController to its collaborators so that a test decides when time passes and
 * what the machine reports. The constructor builds the statistics and recovery stores over one
 * shared UserDefaults; a test then sets `machine`, calls make(), moves `clock`, runs `executor`,
 * and reads the outcome from heldTypes(), records() and `notices`. The stores and the controller
 * read time and environment through lambdas that hold `this`, so the fixture must outlive them.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakePowerAssertionAPI.hpp"
#include "TempDir.hpp"
#include "app/engine/AppPreferences.hpp"
#include "app/engine/KeepAwakeController.hpp"
#include "app/engine/PowerAssertionService.hpp"
#include "app/engine/SessionRecoveryStore.hpp"
#include "app/engine/UsageHistoryFile.hpp"
#include "app/engine/UsageStatisticsStore.hpp"
#include "foundation/Calendar.hpp"
#include "foundation/Logger.hpp"
#include "foundation/Paths.hpp"
#include "foundation/TimeZone.hpp"
#include "foundation/UserDefaults.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"

namespace zavrino::testing {

/// A session controller over in-memory power assertions, real stores in a temporary folder, and the
/// manual clock and executor. The environment the controller reads is `machine`.
class KeepAwakeControllerTestFixture : public ::testing::Test {
  public:
    // The battery counts as present exactly when a percentage is given: (battery, 25) becomes
    // {battery, 25, true}. A battery that is present but has no reading cannot be built with this
    // helper.
    static ProtectionEnvironment environment(PowerSource source, std::optional<std::int64_t> percent,
                                             ThermalPressure thermal = ThermalPressure::nominal) {
        return ProtectionEnvironment{PowerStatus{source, percent, percent.has_value()}, thermal};
    }

  protected:
    // Constant, so a record saved through `recovery` matches the current boot when it is read
    // back.
    static constexpr std::int64_t kBoot = 1'790'000'000;

    // Members are initialised in the order of their declarations: dir before paths, paths before
    // defaults, clock before executor, and defaults and executor before preferences. Moving a
    // declaration could hand a constructor something not yet built.
    KeepAwakeControllerTestFixture()
        : paths(platform::Paths::simulated(dir.path())),
          defaults(std::string(platform::kApplicationDefaultsDomain), paths),
          executor(clock),
          preferences(defaults, executor),
          api(std::make_shared<FakePowerAssertionAPI>()),
          sink(std::make_shared<platform::CapturingLogSink>()) {
        // The UTC calendar keeps day boundaries independent of the time zone of the computer
        // running the tests.
        statistics = UsageStatisticsStore::create(
            defaults, UsageHistoryFile::defaultLocation(paths), executor,
            [this] { return clock.continuousNow(); }, [this] { return clock.now(); },
            platform::Calendar(platform::TimeZone::utc()));
        recovery = std::make_shared<SessionRecoveryStore>(
            defaults, [this] { return clock.now(); }, [] { return kBoot; });
    }

    // `notices` is declared after `controller` and would be destroyed before it, yet the stop
    // callback writes to it. Dropping the controller here and then draining the executor lets
    // queued work run while the members still exist.
    ~KeepAwakeControllerTestFixture() override {
        controller.reset();
        executor.runUntilIdle();
    }

    /// Builds the controller (and lets its first turn run).
    KeepAwakeController& make(bool withRecovery = true, bool withReader = true) {
        auto service = std::make_unique<PowerAssertionService>(
            api, platform::Logger("com.quillmarsh.zavrino", "PowerAssertions", sink));
        // Left empty without a reader, so the controller is created with no source for its
        // environment.
        KeepAwakeController::EnvironmentReader reader;
        if (withReader)
            reader = [this] { return machine; };
        // On a second make() the new controller is created before the assignment drops the
        // fixture's reference to the old one.
        controller = KeepAwakeController::create(
            statistics, withRecovery ? recovery : nullptr, preferences, std::move(service), executor,
            [this] { return clock.continuousNow(); }, [this] { return clock.now(); }, reader,
            platform::Calendar(platform::TimeZone::utc()),
            platform::Logger("com.quillmarsh.zavrino", "Session", sink));
        // Set before the executor runs, so a stop during the first turn is noted too.
        controller->setOnAutomaticStop(
            [this](const SessionStopNotice& notice) { notices.push_back(notice); });
        executor.runUntilIdle();
        return *controller;
    }

    /// The types of the assertions held on the machine now.
    std::vector<std::string> heldTypes() const {
        std::vector<std::string> types;
        for (const auto& [id, type] : api->held)
            types.push_back(type);
        return types;
    }

    /// The statistics records of the history, oldest first.
    const std::vector<UsageRecord>& records() const { return statistics->snapshot().records; }

    testing::TempDir dir;
    platform::Paths paths;
    platform::UserDefaults defaults;
    runtime::ManualClock clock;
    runtime::ManualExecutor executor;
    AppPreferences preferences;
    std::shared_ptr<FakePowerAssertionAPI> api;
    std::shared_ptr<platform::CapturingLogSink> sink;
    std::shared_ptr<UsageStatisticsStore> statistics;
    std::shared_ptr<SessionRecoveryStore> recovery;
    // The reader copies this at each call, so a change made by a test shows at the next reading.
    ProtectionEnvironment machine = environment(PowerSource::ac, std::nullopt);
    std::shared_ptr<KeepAwakeController> controller;
    std::vector<SessionStopNotice> notices;
};

}  // namespace zavrino::testing
