#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FakePowerAssertionAPI.hpp"
#include "ScriptedLidHelperService.hpp"
#include "ScriptedLidPowerClient.hpp"
#include "TempDir.hpp"
#include "app/engine/AppPreferences.hpp"
#include "app/engine/KeepAwakeController.hpp"
#include "app/engine/PowerAssertionService.hpp"
#include "app/engine/UsageHistoryFile.hpp"
#include "app/engine/UsageStatisticsStore.hpp"
#include "app/lidwake/LidWakeCoordinator.hpp"
#include "foundation/Calendar.hpp"
#include "foundation/Logger.hpp"
#include "foundation/Paths.hpp"
#include "foundation/TimeZone.hpp"
#include "foundation/UserDefaults.hpp"
#include "platform/LoggedProcessActivities.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"
#include "runtime/Sleep.hpp"
#include "runtime/TaskHandle.hpp"

namespace zavrino::testing {

/// The coordinator on the manual executor and clock, with the real session controller (its assertions in
/// memory), the real setup over a scripted service, the scripted lease client and process activities that
/// count. The daemon's clock (`uptime`) runs `kUptimeOffset` ahead of the session controller's, so a lease
/// deadline that is not converted shows.
class LidWakeCoordinatorTestFixture : public ::testing::Test {
  public:
    static constexpr double kUptimeOffset = 40'000;
    using Kind = ScriptedLidPowerClient::Kind;
    using Answer = ScriptedLidPowerClient::Answer;
    using State = LidWakeCoordinator::State;

    static constexpr const char* kRestoreFailed =
        "The system sleep setting could not be restored. Retry cleanup before quitting or updating.";
    static constexpr const char* kExternalOwner =
        "Another tool has already disabled system sleep. Zavrino will not change that setting.";

  protected:
    LidWakeCoordinatorTestFixture()
        : paths(platform::Paths::simulated(dir.path())),
          defaults(std::string(platform::kApplicationDefaultsDomain), paths),
          executor(clock),
          preferences(std::make_shared<AppPreferences>(defaults, executor)),
          api(std::make_shared<FakePowerAssertionAPI>()),
          sink(std::make_shared<platform::CapturingLogSink>()),
          client(std::make_shared<ScriptedLidPowerClient>()),
          activities(std::make_shared<platform::LoggedProcessActivities>(
              platform::Logger("com.quillmarsh.zavrino", "Activities"))) {
        auto statistics = UsageStatisticsStore::create(
            defaults, UsageHistoryFile::defaultLocation(paths), executor,
            [this] { return clock.continuousNow(); }, [this] { return clock.now(); },
            platform::Calendar(platform::TimeZone::utc()));
        controller = KeepAwakeController::create(
            std::move(statistics), nullptr, *preferences,
            std::make_unique<PowerAssertionService>(
                api, platform::Logger("com.quillmarsh.zavrino", "PowerAssertions")),
            executor, [this] { return clock.continuousNow(); }, [this] { return clock.now(); },
            [this] { return machine; }, platform::Calendar(platform::TimeZone::utc()),
            platform::Logger("com.quillmarsh.zavrino", "Session"));
        controller->setOnAutomaticStop(
            [this](const SessionStopNotice& notice) { notices.push_back(notice); });
        makeSetup();
        executor.runUntilIdle();
    }

    ~LidWakeCoordinatorTestFixture() override {
        // A pass still waiting for the daemon holds the coordinator (the worker keeps it while it runs);
        // both go when the executor shuts down.
        coordinator.reset();
        executor.runUntilIdle();
    }

    // MARK: The setup

    static inline const InstallationStamp kStamp{"42", "2026.11.12.2", "/Applications/Zavrino.app"};

    void makeSetup() {
        LidWakeSetup::Dependencies d;
        d.service = service;
        d.defaults = &defaults;
        d.installationStamp = kStamp;
        d.executor = &executor;
        d.continuousNow = [this] { return clock.continuousNow(); };
        d.readInternalBattery = [this] { return hasBattery; };
        d.logger = platform::Logger("com.quillmarsh.zavrino", "LidService", sink);
        setup = LidWakeSetup::create(std::move(d));
    }
    /// The user turned the protection on (the service answering as it is scripted) or off.
    void setRequested(bool requested) { runVoid(setup->setRequested(requested)); }
    /// The service registered, approved and healthy, and the setup `ready`.
    void makeServiceReady() {
        service->registered = true;
        service->approved = true;
        service->forcedStatus.reset();
        refreshSetup();
        ASSERT_EQ(setup->state(), LidWakeSetup::State::ready);
    }
    /// The service registered, approved and healthy; the setup finds out at its next refresh.
    void makeServiceReadyOnNextRefresh() {
        service->registered = true;
        service->approved = true;
    }
    /// A person approves the service; the setup finds out at its next refresh.
    void approveService() {
        service->forcedStatus.reset();
        service->registered = true;
        service->approved = true;
    }
    /// The registration status the service manager reports, refreshed into the setup's state.
    void setServiceStatus(platform::ServiceStatus status) {
        service->forcedStatus = status;
        refreshSetup();
    }
    void refreshSetup() { runVoid(setup->runOperation(setup->refreshOperation())); }
    /// How many of the setup's operations have finished.
    int refreshes() const {
        int count = 0;
        for (const auto& line : sink->lines())
            count +=
                line.category == "LidService" && line.message.rfind("Helper management finished", 0) == 0;
        return count;
    }
    /// A refresh whose health check waits: the setup is busy until `finishOperation`.
    void holdOperation() {
        service->holdChecks = true;
        runtime::spawn(executor, setup->runOperation(setup->refreshOperation()));
        executor.runUntilIdle();
        ASSERT_TRUE(setup->isBusy());
    }
    void finishOperation() {
        service->holdChecks = false;
        service->answerCheck();
        executor.runUntilIdle();
        ASSERT_FALSE(setup->isBusy());
    }
    void recordIssue(SetupIssueKind kind) {
        setup->recordIssue(SetupIssue::make(kind, SetupIssueStage::cleanup));
    }

    // MARK: The coordinator

    /// What the machine shows of a restore the daemon did not confirm; none (as on the simulated machine)
    /// leaves that to the daemon alone.
    LidWakeCoordinator::ReadNothingToRestore readNothingToRestore;
    /// How long a change the daemon was asked for may take to reach the machine.
    double lateChangeSeconds = 0;

    LidWakeCoordinator& make() {
        LidWakeCoordinator::Dependencies d;
        d.executor = &executor;
        d.setup = setup;
        d.session = controller;
        d.preferences = preferences;
        d.defaults = &defaults;
        d.client = client;
        d.uptime = [this] { return clock.continuousNow() + kUptimeOffset; };
        d.continuousNow = [this] { return clock.continuousNow(); };
        d.readSleepDisabled = [this] { return readSleep(this); };
        d.readNothingToRestore = readNothingToRestore;
        d.lateChangeSeconds = lateChangeSeconds;
        d.hasOtherAppInstances = [this] {
            ++instanceChecks;
            if (instanceCheckError)
                std::rethrow_exception(instanceCheckError);
            return otherInstances;
        };
        d.activities = activities;
        d.logger = platform::Logger("com.quillmarsh.zavrino", "LidWake", sink);
        coordinator = LidWakeCoordinator::create(std::move(d));
        return *coordinator;
    }

    /// The service waits for approval (for an administrator, on this Linux system) while a one-hour
    /// session runs; the coordinator is built and started.
    void runSessionWhileApprovalIsPending() {
        setServiceStatus(platform::ServiceStatus::requiresApproval);
        ASSERT_EQ(setup->state(), LidWakeSetup::State::needsApproval);
        make();
        startSession();
        coordinator->start();
        executor.runUntilIdle();
    }

    /// Protection on, the service ready, the coordinator built and a one-hour session active; nothing has
    /// been sent yet.
    LidWakeCoordinator& wantLease(AwakeDuration duration = AwakeDuration::oneHour) {
        setRequested(true);
        makeServiceReady();
        make();
        startSession(duration);
        return *coordinator;
    }

    /// As `wantLease`, and a first pass has applied the lease; the requests and log lines so far are
    /// forgotten.
    LidWakeCoordinator& holdLease(AwakeDuration duration = AwakeDuration::oneHour) {
        wantLease(duration);
        pass();
        EXPECT_EQ(coordinator->state(), State::active);
        EXPECT_EQ(coordinator->activeID(), sessionID());
        client->requests.clear();
        sink->clear();
        return *coordinator;
    }

    void startSession(AwakeDuration duration = AwakeDuration::oneHour) {
        controller->start(duration);
        executor.runUntilIdle();
        ASSERT_EQ(controller->phase(), AwakePhase::active);
    }

    Uuid sessionID() const { return controller->session()->id; }
    std::string sessionText() const { return sessionID().toString(); }

    /// Asks for a pass and lets everything that is due run.
    void pass() {
        coordinator->requestSync();
        executor.runUntilIdle();
    }

    /// Runs `task` as a task of its own to its end (time moving on by `seconds` at most); its result.
    template <class T>
    std::optional<T> run(runtime::Task<T> task, double seconds = 0) {
        auto result = std::make_shared<std::optional<T>>();
        runtime::spawn(executor, collect(std::move(task), result));
        executor.runUntilIdle();
        if (seconds > 0)
            executor.advance(seconds);
        return *result;
    }
    void runVoid(runtime::Task<void> task) {
        runtime::spawn(executor, std::move(task));
        executor.runUntilIdle();
    }

    /// The coordinator's log lines, in order.
    std::vector<std::string> logged() const {
        std::vector<std::string> out;
        for (const auto& line : sink->lines())
            if (line.category == "LidWake")
                out.push_back(line.message);
        return out;
    }
    std::vector<std::string> loggedAt(platform::LogLevel level) const {
        std::vector<std::string> out;
        for (const auto& line : sink->lines())
            if (line.category == "LidWake" && line.level == level)
                out.push_back(line.message);
        return out;
    }

    std::optional<std::string> storedPossibleSession() const {
        return defaults.stringForKey(LidWakeCoordinator::kPossibleSessionKey);
    }

    /// What the daemon reports after it ended the lease of `stopped` by itself.
    static LidRemoteStatus stoppedBy(const std::string& stopped, const std::string& reason,
                                     const std::string& active = "", bool pending = false) {
        return LidRemoteStatus{active, stopped, pending, reason};
    }

    /// The coordinator holds the lease of a session that has just started.
    void holdLeaseForPreflight() {
        startSession();
        pass();
        ASSERT_TRUE(coordinator->activeID());
    }
    /// The daemon could not be asked at the first reconciliation: a restore may be owed.
    void markCleanupPending() {
        coordinator->setReconciled(false);
        client->script(Kind::status, Answer::fails("connectionUnavailable"));
        pass();
        ASSERT_TRUE(coordinator->cleanupPending());
    }

    std::string text(LidWakeStatusKind kind) const { return lidWakeStatusText(kind, !hasBattery); }

    TempDir dir;
    platform::Paths paths;
    platform::UserDefaults defaults;
    runtime::ManualClock clock;
    runtime::ManualExecutor executor;
    std::shared_ptr<AppPreferences> preferences;
    std::shared_ptr<FakePowerAssertionAPI> api;
    std::shared_ptr<platform::CapturingLogSink> sink;
    std::shared_ptr<ScriptedLidPowerClient> client;
    std::shared_ptr<platform::LoggedProcessActivities> activities;
    ProtectionEnvironment machine{PowerStatus{PowerSource::ac, 80, true}, ThermalPressure::nominal};
    std::shared_ptr<KeepAwakeController> controller;
    std::vector<SessionStopNotice> notices;
    std::shared_ptr<ScriptedLidHelperService> service = std::make_shared<ScriptedLidHelperService>();
    std::shared_ptr<LidWakeSetup> setup;
    std::shared_ptr<LidWakeCoordinator> coordinator;

    /// What the machine's battery reading answers.
    bool hasBattery = true;
    /// What the sleep-setting reader answers (after `sleepReadDelay` seconds, running `duringSleepRead`
    /// while it waits), or throws.
    bool sleepDisabled = false;
    std::exception_ptr sleepReadError;
    double sleepReadDelay = 0;
    std::function<void()> duringSleepRead;
    int sleepReads = 0;
    /// What the instance check answers, or throws.
    bool otherInstances = false;
    std::exception_ptr instanceCheckError;
    int instanceChecks = 0;

  private:
    static runtime::Task<bool> readSleep(LidWakeCoordinatorTestFixture* self) {
        ++self->sleepReads;
        if (self->sleepReadDelay > 0) {
            if (self->duringSleepRead)
                self->executor.post(self->duringSleepRead);
            co_await runtime::sleepFor(self->sleepReadDelay);
        }
        if (self->sleepReadError)
            std::rethrow_exception(self->sleepReadError);
        co_return self->sleepDisabled;
    }

    template <class T>
    static runtime::Task<void> collect(runtime::Task<T> task, std::shared_ptr<std::optional<T>> result) {
        T value = co_await std::move(task);
        *result = std::move(value);
    }
};

}  // namespace zavrino::testing
