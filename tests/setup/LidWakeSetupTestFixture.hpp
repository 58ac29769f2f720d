#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ScriptedLidHelperService.hpp"
#include "ScriptedUserDefaults.hpp"
#include "TempDir.hpp"
#include "app/setup/LidWakeSetup.hpp"
#include "foundation/Logger.hpp"
#include "foundation/PlatformError.hpp"
#include "foundation/UserDefaults.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"
#include "runtime/TaskHandle.hpp"

namespace zavrino::testing {

/// A setup over a scripted service, real user defaults in a temporary folder behind a scripted seam,
/// and the manual clock and executor; its log lines are captured.
class LidWakeSetupTestFixture : public ::testing::Test {
  public:
    using State = LidWakeSetup::State;
    using RecoveryAction = LidWakeSetup::RecoveryAction;
    using RemovalPreparation = LidWakeSetup::RemovalPreparation;
    using Record = HelperRegistrationStore::Record;
    using Pending = HelperRegistrationStore::Pending;
    using Kind = LidHelperConnectionError::Kind;
    using S = platform::ServiceStatus;
    using Phase = HelperRegistrationPhase;
    using Intent = HelperRegistrationIntent;

    static inline const InstallationStamp kStamp{"42", "2026.11.12.2", "/Applications/Zavrino.app"};
    static inline const InstallationStamp kOlderStamp{"41", "2026.10.01.1", "/Applications/Zavrino.app"};

    static std::exception_ptr connectionError(LidHelperConnectionError::Kind kind) {
        return std::make_exception_ptr(LidHelperConnectionError(kind));
    }
    static std::exception_ptr serviceManagementError(std::int64_t code) {
        return std::make_exception_ptr(
            platform::PlatformError(std::string(platform::kServiceManagementErrorDomain), code, "Refused"));
    }

  protected:
    LidWakeSetupTestFixture() : executor(clock), service(std::make_shared<ScriptedLidHelperService>()) {}

    ~LidWakeSetupTestFixture() override {
        setup.reset();
        executor.runUntilIdle();
    }

    /// Builds the setup from what the defaults hold now, as a launch does.
    LidWakeSetup& launch() {
        LidWakeSetup::Dependencies dependencies;
        dependencies.service = service;
        dependencies.defaults = &defaults;
        dependencies.installationStamp = stamp;
        dependencies.executor = &executor;
        dependencies.continuousNow = [this] { return clock.continuousNow(); };
        dependencies.readInternalBattery = [] { return true; };
        dependencies.wait = wait;
        dependencies.logger = platform::Logger("com.quillmarsh.zavrino", "LidService", sink);
        setup = LidWakeSetup::create(std::move(dependencies));
        return *setup;
    }

    /// Starts `task` and runs everything due now.
    runtime::TaskHandle start(runtime::Task<void> task) {
        runtime::TaskHandle handle = runtime::spawn(executor, std::move(task));
        executor.runUntilIdle();
        return handle;
    }
    /// Runs `task` to its end, letting time pass as it waits (at most a minute).
    void run(runtime::Task<void> task) {
        runtime::TaskHandle handle = start(std::move(task));
        for (int second = 0; second < 60 && !handle.isDone(); ++second)
            executor.advance(0.25);
        ASSERT_TRUE(handle.isDone());
    }
    void refresh() { run(setup->runOperation(setup->refreshOperation())); }
    void reconcile() { run(setup->runOperation(setup->reconcileOperation())); }
    void repair() { run(setup->runOperation(setup->repairOperation())); }
    void remove() { run(setup->runOperation(setup->removeServiceOperation())); }

    /// The stored registration record, as the next launch reads it.
    Record storedRecord() const {
        const auto data = real.dataForKey(HelperRegistrationStore::kDefaultsKey);
        if (!data)
            return Record();
        return Record::decode(std::string(data->begin(), data->end()));
    }
    void storeRecord(const Record& record) {
        const std::string text = record.encode();
        real.set(platform::PropertyData(text.begin(), text.end()), HelperRegistrationStore::kDefaultsKey);
    }
    void storeRequested(bool requested) { real.set(requested, LidWakeSetup::kRequestedKey); }

    /// The service is registered, approved and answers for this installation, as after a first setup.
    void installHealthy() {
        service->registered = true;
        service->approved = true;
        Record record;
        record.lastHealthyStamp = kStamp;
        record.confirmation = HelperRegistrationConfirmation::registeredAndHealthy;
        storeRecord(record);
        storeRequested(true);
    }

    /// Ready, with the service confirmed healthy for this installation by a registration.
    void expectReadyAndHealthy() {
        EXPECT_EQ(setup->state(), State::ready);
        EXPECT_EQ(setup->recoveryAction(), RecoveryAction::none);
        EXPECT_FALSE(setup->issue());
        const Record record = storedRecord();
        EXPECT_EQ(record.lastHealthyStamp, kStamp);
        EXPECT_EQ(record.confirmation, HelperRegistrationConfirmation::registeredAndHealthy);
        EXPECT_FALSE(record.pending);
        EXPECT_FALSE(record.failure);
    }

    /// The setup's error-level log messages.
    std::vector<std::string> errors() const {
        std::vector<std::string> found;
        for (const auto& line : sink->lines())
            if (line.level == platform::LogLevel::error)
                found.push_back(line.message);
        return found;
    }

    runtime::ManualClock clock;
    runtime::ManualExecutor executor;
    TempDir dir;
    platform::UserDefaults real{"com.quillmarsh.zavrino", platform::Paths::simulated(dir.path())};
    ScriptedUserDefaults defaults{real};
    std::shared_ptr<ScriptedLidHelperService> service;
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
    /// Empty: the setup's own sleep on the executor's clock.
    LidWakeSetup::Wait wait;
    /// The installation each launch runs as.
    InstallationStamp stamp = kStamp;
    std::shared_ptr<LidWakeSetup> setup;
};

}  // namespace zavrino::testing
