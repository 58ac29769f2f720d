/*
 * Builds an application delegate whose clock, executor, platform services and files belong to the
 * test, so the test decides when posted work runs and when time passes. environment() wires the
 * fakes into one AppDelegate::Environment, build() creates the delegate from it, launch() also
 * finishes launching, and quit() sends a termination request and runs the work it posted. The
 * fakes record the delegate's calls in lists and counters that tests read afterwards. Options such
 * as withLid, lidClient and bundlePath are read while the environment is built, so they must be
 * set before build() or launch().
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeApplication.hpp"
#include "FakeGlobalShortcutService.hpp"
#include "FakePowerSources.hpp"
#include "FakeRunningApplications.hpp"
#include "FakeThermalState.hpp"
#include "FakeWorkspaceNotices.hpp"
#include "ScriptedAlertPresenter.hpp"
#include "ScriptedLidPowerClient.hpp"
#include "TempDir.hpp"
#include "app/engine/SessionRecoveryStore.hpp"
#include "app/engine/UsageHistoryFile.hpp"
#include "app/shell/AppDelegate.hpp"
#include "foundation/Calendar.hpp"
#include "foundation/Logger.hpp"
#include "foundation/Paths.hpp"
#include "foundation/TimeZone.hpp"
#include "foundation/UserDefaults.hpp"
#include "platform/Application.hpp"
#include "platform/GlobalShortcutService.hpp"
#include "platform/PowerAssertions.hpp"
#include "platform/RunningApplications.hpp"
#include "platform/simulated/SimulatedSoftwareUpdateController.hpp"
#include "platform/simulated/SimulatedUserNotificationCenter.hpp"
#include "runtime/CancellationError.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"
#include "runtime/Sleep.hpp"

namespace zavrino::testing {

/// Power assertions in memory; releases can be made to fail.
class MemoryPowerAssertions final : public platform::PowerAssertions {
  public:
    // Ids come from a counter and are not taken back on release: create, release, create gives 1
    // and then 2, so a stale id cannot hit a newer assertion.
    Created create(const platform::PowerAssertionRequest& request) override {
        const std::uint32_t id = next++;
        held[id] = request.type;
        return Created{platform::ioreturn::success, id};
    }
    // A forced failure leaves the assertion in `held`, so a retry with the same id can succeed
    // once the flag is cleared. Releasing id 1 twice gives success and then notFound, because the
    // second erase removes nothing.
    std::int32_t release(std::uint32_t id) override {
        if (failReleases)
            return platform::ioreturn::error;
        return held.erase(id) ? platform::ioreturn::success : platform::ioreturn::notFound;
    }
    std::uint32_t next = 1;
    bool failReleases = false;
    // The assertion type by id, for those not yet released; an empty map means that nothing is
    // held.
    std::map<std::uint32_t, std::string> held;
};

/// Lid-closed protection as the delegate uses it: the lease cleanup answers `confirms` after `delay`
/// seconds of continuous time (a daemon that does not answer is a long delay).
class FakeLidCleanup final : public AppDelegate::LidCleanup {
  public:
    void start() override { events.push_back("start"); }
    void beginTermination() override { events.push_back("beginTermination"); }
    runtime::Task<void> awaitSetupOperation() override { return awaitOperation(this); }
    runtime::Task<bool> prepareToExit() override { return answer(this); }
    // The event is recorded before the throw, so a test can see the attempt even when it fails.
    void resumeAfterCancelledExit() override {
        events.push_back("resume");
        if (failResume)
            throw std::runtime_error("the coordinator could not resume");
    }

    // The co_return makes this a coroutine, so the cancellation reaches whoever awaits the task
    // instead of being thrown out of the call to awaitSetupOperation().
    static runtime::Task<void> awaitOperation(FakeLidCleanup* self) {
        self->events.push_back("awaitSetupOperation");
        if (self->operationCancelled)
            throw runtime::CancellationError();
        co_return;
    }
    static runtime::Task<bool> answer(FakeLidCleanup* self) {
        self->events.push_back("prepareToExit");
        // The settings are copied before the wait, so changing them meanwhile affects only later
        // calls. With a delay of 5 and `confirms` true, setting it to false at second 2 still
        // answers true here. Nothing reads `self` after the wait either.
        const double delay = self->delay;
        const bool confirms = self->confirms;
        const bool cancelled = self->cleanupCancelled;
        // Without a positive delay there is no suspension here, so the answer needs no advance of
        // the clock.
        if (delay > 0)
            co_await runtime::sleepFor(delay);
        // Thrown after the wait: with a delay of 5 the cancellation arrives at second 5, not at
        // once.
        if (cancelled)
            throw runtime::CancellationError();
        co_return confirms;
    }

    bool confirms = true;
    double delay = 0;
    /// The cleanup, or the setup's operation, ends with a cancellation of its own while the quit or
    /// update flow itself goes on.
    bool cleanupCancelled = false;
    bool operationCancelled = false;
    bool failResume = false;
    // One list for all the calls, so a test can check their order as well as their presence.
    std::vector<std::string> events;
};

/// The application on the manual executor with fakes of the platform, its files in a temporary folder.
class AppDelegateTestFixture : public ::testing::Test {
  protected:
    static constexpr int kPid = 4242;
    static constexpr const char* kBundle = "com.quillmarsh.zavrino";
    // Both environment() and recoveryStore() report this boot time, so a store made by a test
    // agrees with the delegate about the current boot.
    static constexpr std::int64_t kBoot = 1'790'000'000;
    static constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

    AppDelegateTestFixture()
        : paths(platform::Paths::simulated(dir.path())),
          defaults(std::make_unique<platform::UserDefaults>(std::string(platform::kApplicationDefaultsDomain),
                                                            paths)),
          executor(clock),
          alerts(std::make_shared<platform::ScriptedAlertPresenter>()),
          assertions(std::make_shared<MemoryPowerAssertions>()),
          notificationCenter(std::make_shared<platform::SimulatedUserNotificationCenter>(
              paths, "com.quillmarsh.zavrino", [this] { return clock.now(); })),
          lid(std::make_shared<FakeLidCleanup>()),
          sink(std::make_shared<platform::CapturingLogSink>()) {
        // The fake application and the process list must name the same pid: the only process
        // listed under kBundle is then this one, and no other instance appears to run.
        application.pid = kPid;
        running.processes[kBundle] = {kPid};
    }

    // The delegate is released while the executor and the fakes it points to still exist. The
    // drain then runs work left in the queue before the members go away.
    ~AppDelegateTestFixture() override {
        delegate.reset();
        executor.runUntilIdle();
    }

    /// The environment of one process of the application.
    AppDelegate::Environment environment(FakeApplication& app, platform::UserDefaults& store) {
        // The application and the defaults are parameters so that a test can describe another
        // process while sharing the clock, executor and fakes. The environment holds plain
        // pointers to both, and its lambdas hold `this`, so all of them must outlive whatever uses
        // it.
        AppDelegate::Environment env;
        env.paths = paths;
        env.executor = &executor;
        env.continuousNow = [this] { return clock.continuousNow(); };
        env.wallNow = [this] { return clock.now(); };
        env.bootTime = [] { return kBoot; };
        env.hasEnvironmentVariable = [this](std::string_view name) {
            return environmentVariables.count(std::string(name)) > 0;
        };
        // Only records the status and returns, so unlike a real process exit the code after the
        // call still runs.
        env.exit = [this](int status) { exits.push_back(status); };
        env.defaults = &store;
        env.calendar = platform::Calendar(platform::TimeZone::utc());
        env.bundleInfo = bundleInfo();
        env.bundlePath = bundlePath;
        env.makeLidHelperService = makeLidHelperService;
        env.lidHelperAdministration = lidHelperAdministration;
        env.application = &app;
        env.runningApplications = &running;
        env.shortcuts = &shortcuts;
        env.workspace = &workspace;
        env.thermal = &thermal;
        env.powerSources = &powerSources;
        env.alerts = alerts;
        env.powerAssertions = assertions;
        env.notificationCenter = notificationCenter;
        // The framework shares this process's defaults. The pointer is captured by value because
        // the factory is used after environment() has returned.
        platform::UserDefaults* frameworkDefaults = &store;
        env.makeUpdateController = [this,
                                    frameworkDefaults](platform::SoftwareUpdateDelegate& updateDelegate) {
            auto controller = std::make_unique<platform::SimulatedSoftwareUpdateController>(
                *frameworkDefaults, bundleInfo(), updateDelegate, [this] { return clock.now(); },
                [this] { ++relaunches; });
            // A borrowed pointer to the latest controller; the caller of the factory owns the
            // object, so tests must not use it once that owner is gone.
            framework = controller.get();
            return controller;
        };
        // Counts the request and hands back a null controller, so no real status item is involved.
        env.makeStatusItem = [this](std::shared_ptr<AppPreferences>, std::shared_ptr<KeepAwakeController>) {
            ++statusItems;
            return std::shared_ptr<StatusItemController>();
        };
        if (withLid)
            env.lidCleanup = lid;
        // The client is copied into the factory, so replacing `lidClient` later does not change an
        // environment already built.
        if (lidClient)
            env.makeLidPowerClient = [client = lidClient] { return client; };
        env.logSink = sink;
        return env;
    }

    static platform::BundleInfo bundleInfo() {
        return platform::BundleInfo(platform::PropertyDictionary{
            {"SoftwareUpdateFeedAddress", std::string("https://updates.quillmarsh.example/zavrino.xml")},
            {"SoftwareUpdatePublicKey", std::string(kKey32)}});
    }

    /// Builds the delegate (none for a second instance).
    AppDelegate* build() {
        // On a second call the new delegate is created while the old one still exists, since the
        // old one is released only by the assignment.
        delegate = AppDelegate::create(environment(application, *defaults));
        executor.runUntilIdle();
        return delegate.get();
    }

    /// Builds the delegate and finishes launching.
    AppDelegate& launch() {
        build();
        EXPECT_TRUE(delegate) << "this process was taken for a second instance";
        // The application gets its delegate before launching finishes, so requests it makes from
        // then on have somewhere to go.
        application.setDelegate(delegate.get());
        delegate->applicationDidFinishLaunching();
        executor.runUntilIdle();
        return *delegate;
    }

    KeepAwakeController& session() { return *delegate->session(); }

    /// A quit request with `reason` as the platform makes it; answers what the delegate answered.
    platform::TerminateReply request(std::optional<std::uint32_t> reason = std::nullopt) {
        // The reply is deduced from the count of awaited replies: 0 before and 1 after means
        // `later`, while an unchanged count is reported as `cancel`, whatever the delegate
        // answered.
        const int awaiting = application.awaitingReplies();
        application.requestTermination(reason);
        return application.awaitingReplies() > awaiting ? platform::TerminateReply::later
                                                        : platform::TerminateReply::cancel;
    }

    /// A quit request; its posted work runs.
    platform::TerminateReply quit(std::optional<std::uint32_t> reason = std::nullopt) {
        // This is the answer given at the time of the request, before the posted work ran. Work
        // that sleeps on the clock is still pending on return until the test advances it.
        auto answer = request(reason);
        executor.runUntilIdle();
        return answer;
    }

    /// A recovery store over the fixture's defaults, as the running application keeps it.
    SessionRecoveryStore recoveryStore() {
        return SessionRecoveryStore(
            *defaults, [this] { return clock.now(); }, [] { return kBoot; });
    }

    std::filesystem::path historyFile() const {
        return UsageHistoryFile::defaultLocation(paths);
    }

    static std::optional<std::string> contents(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        // A file that cannot be opened gives nullopt, while an empty one gives an empty string, so
        // tests can tell them apart.
        if (!in)
            return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The order of these members matters: `paths` needs `dir`, `defaults` needs `paths`, and
    // `executor` needs `clock`. Destruction runs in reverse, so the temporary folder goes last.
    TempDir dir;
    platform::Paths paths;
    std::unique_ptr<platform::UserDefaults> defaults;
    runtime::ManualClock clock;
    runtime::ManualExecutor executor;
    std::shared_ptr<platform::ScriptedAlertPresenter> alerts;
    std::shared_ptr<MemoryPowerAssertions> assertions;
    std::shared_ptr<platform::SimulatedUserNotificationCenter> notificationCenter;
    std::shared_ptr<FakeLidCleanup> lid;
    std::shared_ptr<platform::CapturingLogSink> sink;
    bool withLid = true;
    /// The lease client of the delegate's own coordinator (with `withLid` false); none: the machine's.
    std::shared_ptr<ScriptedLidPowerClient> lidClient;
    /// Empty: the delegate builds no background-service setup.
    AppDelegate::LidHelperServiceFactory makeLidHelperService;
    /// Set: an administrator runs the lid helper's service, as on this Linux system.
    std::optional<platform::ServiceAdministration> lidHelperAdministration;
    std::filesystem::path bundlePath = "/Applications/Zavrino.app";
    FakeApplication application;
    FakeRunningApplications running;
    FakeGlobalShortcutService shortcuts;
    FakeWorkspaceNotices workspace;
    FakeThermalState thermal;
    FakePowerSources powerSources;
    std::set<std::string> environmentVariables;
    std::vector<int> exits;
    int statusItems = 0;
    int relaunches = 0;
    platform::SimulatedSoftwareUpdateController* framework = nullptr;
    std::shared_ptr<AppDelegate> delegate;
};

}  // namespace zavrino::testing
