/*
 * Checks when the application delegate starts, ends and re-applies the lid lease across launch,
 * quit, update and helper removal. A test adjusts the scripted service and lease client, launches
 * the delegate, and then reads the client's request log to see what was asked and in which order.
 * Delayed answers arrive as the test advances the executor, so the state halfway through a stop
 * can be checked too. Tests that need a held lease begin with launchHoldingLease(), which clears
 * the log so that it shows just what follows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppDelegateTestFixture.hpp"
#include "ScriptedLidHelperService.hpp"
#include "app/engine/AwakeDuration.hpp"
#include "app/engine/AwakePhase.hpp"
#include "app/lidwake/LidWakeCoordinator.hpp"
#include "runtime/TaskHandle.hpp"

namespace zavrino {
namespace {

using platform::TerminateReply;
using testing::AppDelegateTestFixture;
using Kind = testing::ScriptedLidPowerClient::Kind;
using Answer = testing::ScriptedLidPowerClient::Answer;
using Strings = std::vector<std::string>;
using Preparation = LidWakeSetup::RemovalPreparation;

// Expected on the second alert of a failed quit; the first alert is the confirmation.
constexpr const char* kCleanupMessage = "Zavrino couldn't confirm cleanup";
// Here this is the expected reason of a blocked removal, compared as a whole, so a change of
// wording in the delegate must be made here too.
constexpr const char* kRestoreFailed =
    "The system sleep setting could not be restored. Retry cleanup before quitting or updating.";
// The expected detail when the status request fails with connectionUnavailable.
constexpr const char* kUnreachable = "The background service could not be reached.";

/// The delegate with its own lid-closed protection: the real setup over a scripted service and the real
/// coordinator over a scripted lease client.
class AppDelegateLidWakeTest : public AppDelegateTestFixture {
  protected:
    // Sets up a registered, approved service and a default that asks for protection, so that
    // launch() alone brings the setup to ready. All of it must stand before the delegate is built;
    // a test that wants another start changes it before calling launch().
    AppDelegateLidWakeTest() {
        withLid = false;
        lidClient = std::make_shared<testing::ScriptedLidPowerClient>();
        service->registered = true;
        service->approved = true;
        // The factory hands out one shared object, so changes a test makes later, such as clearing
        // registered or setting holdChecks, reach the setup that is already running.
        makeLidHelperService = [this](const std::filesystem::path&) { return service; };
        defaults->set(true, "lidWakeRequested");
    }

    // Dereferences without a check, so it needs a built delegate that has a background service.
    LidWakeSetup& setup() { return *delegate->lidWakeSetup(); }
    // Asking for the coordinator may be what builds it, since the delegate makes it on first use.
    // With no service factory the pointer is null, and a test must ask the delegate directly.
    LidWakeCoordinator& coordinator() { return *delegate->lidWake(); }
    // Needs a running session. Tests copy the text before a quit or removal, because the session
    // may be gone when the log is compared.
    std::string sessionText() { return session().session()->id.toString(); }

    /// Launched with protection on and the service ready, and a one-hour session whose lease the daemon
    /// holds; the requests so far are forgotten.
    void launchHoldingLease() {
        // An ASSERT that fails in here leaves this helper but not the calling test, which then
        // goes on without a held lease.
        launch();
        ASSERT_EQ(setup().state(), LidWakeSetup::State::ready);
        session().start(AwakeDuration::oneHour);
        executor.runUntilIdle();
        ASSERT_EQ(coordinator().state(), LidWakeCoordinator::State::active);
        ASSERT_EQ(coordinator().activeID(), session().session()->id);
        lidClient->requests.clear();
    }

    /// A minute of heartbeats once protection has resumed: each checks the lease, two renew it, none
    /// ends it, and protection stays active with nothing to report.
    void expectLeaseKeptForAMinute() {
        lidClient->requests.clear();
        executor.advance(60);
        // The heartbeat comes every 5 s, so 60 s give 60 / 5 = 12 status checks.
        EXPECT_EQ(lidClient->requestsOf(Kind::status).size(), 12u);
        EXPECT_EQ(lidClient->requestsOf(Kind::apply).size(), 2u);
        EXPECT_TRUE(lidClient->requestsOf(Kind::stop).empty());
        EXPECT_EQ(coordinator().state(), LidWakeCoordinator::State::active);
        EXPECT_FALSE(coordinator().problem());
        EXPECT_FALSE(session().lidProblem());
        EXPECT_EQ(session().phase(), AwakePhase::active);
    }

    // Both parameters are taken by value, so the coroutine's frame owns the task and a share of
    // the result for as long as it is suspended. A reference could dangle once spawn() has
    // returned.
    template <class T>
    static runtime::Task<void> collect(runtime::Task<T> task, std::shared_ptr<std::optional<T>> out) {
        T value = co_await std::move(task);
        *out = std::move(value);
    }
    /// Starts `task` as a task of its own; its result, once it has one.
    template <class T>
    std::shared_ptr<std::optional<T>> spawn(runtime::Task<T> task) {
        // The optional stays empty until the task finishes. A task that waits for a timer or a
        // held check is therefore returned unfinished, and the caller can look again after moving
        // things on.
        auto out = std::make_shared<std::optional<T>>();
        runtime::spawn(executor, collect(std::move(task), out));
        executor.runUntilIdle();
        return out;
    }

    std::shared_ptr<testing::ScriptedLidHelperService> service =
        std::make_shared<testing::ScriptedLidHelperService>();
};

// MARK: Building and launch

TEST_F(AppDelegateLidWakeTest, TheCoordinatorIsBuiltOnFirstUseStartingNothingAndLaunchStartsIt) {
    // Builds without launching, which separates what construction does from what the launch does.
    ASSERT_TRUE(build());
    const auto first = delegate->lidWake();
    ASSERT_TRUE(first);
    EXPECT_EQ(delegate->lidWake(), first) << "built once";
    session().start(AwakeDuration::oneHour);
    executor.advance(60);
    EXPECT_TRUE(lidClient->requests.empty()) << "building starts nothing";
    EXPECT_TRUE(service->calls.empty());

    // The launch is driven by hand on the delegate built above, so the coordinator that starts is
    // the one already held in first.
    application.setDelegate(delegate.get());
    delegate->applicationDidFinishLaunching();
    executor.runUntilIdle();
    EXPECT_EQ(setup().state(), LidWakeSetup::State::ready) << "the start refreshes the setup";
    EXPECT_EQ(lidClient->requestsOf(Kind::apply).size(), 1u);
    // Index 0 is the reconciliation's own request, which makes the apply the second entry.
    EXPECT_EQ(lidClient->log().at(1), "apply " + sessionText()) << "after the first reconciliation";
    EXPECT_EQ(coordinator().state(), LidWakeCoordinator::State::active);

    lidClient->requests.clear();
    // Five seconds are one heartbeat; a lone status shows that the lease is checked here without
    // being renewed yet.
    executor.advance(5);
    EXPECT_EQ(lidClient->log(), Strings{"status"}) << "the heartbeat runs";
}

TEST_F(AppDelegateLidWakeTest, UnderTheTestHarnessTheCoordinatorIsNeverStarted) {
    // The name being present is enough, no value is given. It has to be inserted before launch(),
    // where the decision to start is made.
    environmentVariables.insert("XCTestConfigurationFilePath");
    launch();
    session().start(AwakeDuration::oneHour);
    executor.advance(60);
    EXPECT_TRUE(lidClient->requests.empty());
    EXPECT_TRUE(service->calls.empty());
    EXPECT_EQ(coordinator().state(), LidWakeCoordinator::State::idle);
}

TEST_F(AppDelegateLidWakeTest, WithoutABackgroundServiceThereIsNoCoordinator) {
    makeLidHelperService = nullptr;
    launch();
    EXPECT_FALSE(delegate->lidWake());
}

// MARK: Quitting

TEST_F(AppDelegateLidWakeTest, AQuitEndsTheHeldLeaseAfterTheSetupTerminatesAndBeforeTheControllerIsPrepared) {
    launchHoldingLease();
    // Copied now, because the session has gone by the end of this test.
    const std::string lease = sessionText();
    const int generation = setup().generation();
    // The two-second stop opens a window in which the order can be seen: the setup is already
    // terminating while the session is still active.
    lidClient->script(Kind::stop, Answer::succeeds(2));
    alerts->choose("Quit and Stop");
    EXPECT_EQ(quit(), TerminateReply::later);

    EXPECT_TRUE(setup().terminating());
    EXPECT_EQ(setup().generation(), generation + 1);
    EXPECT_EQ(lidClient->log(), Strings{"stop " + lease});
    EXPECT_EQ(session().phase(), AwakePhase::active) << "not prepared while the stop is under way";
    EXPECT_TRUE(application.replies.empty());

    executor.advance(2);
    EXPECT_EQ(application.replies, std::vector<bool>{true});
    EXPECT_FALSE(session().session()) << "prepared after the stop";
    EXPECT_EQ(coordinator().state(), LidWakeCoordinator::State::idle);
    EXPECT_FALSE(coordinator().possibleID());
    // Still stopping after the reply, since only a cancelled quit or an aborted update resumes the
    // coordinator.
    EXPECT_TRUE(coordinator().stopping());
}

TEST_F(AppDelegateLidWakeTest, CancelQuitAfterAFailedStopKeepsTheSessionAndAppliesTheLeaseAgain) {
    launchHoldingLease();
    const std::string lease = sessionText();
    lidClient->script(Kind::stop, Answer::fails("cleanupFailed"));
    // Both answers are queued before quit() because they are used in order: the first for the
    // confirmation, the second for the cleanup alert.
    alerts->choose("Quit and Stop");
    alerts->choose("Cancel Quit");
    EXPECT_EQ(quit(), TerminateReply::later);

    ASSERT_EQ(alerts->shown().size(), 2u);
    EXPECT_EQ(alerts->shown()[1].message, kCleanupMessage);
    EXPECT_EQ(application.replies, std::vector<bool>{false});
    EXPECT_EQ(session().phase(), AwakePhase::active);
    EXPECT_FALSE(setup().terminating());
    EXPECT_FALSE(coordinator().stopping());
    // The retry's pass ends what may be left of the lease, then applies it again.
    EXPECT_EQ(lidClient->log().front(), "stop " + lease);
    EXPECT_EQ(lidClient->log().back(), "apply " + lease);
    EXPECT_EQ(coordinator().state(), LidWakeCoordinator::State::active);
    EXPECT_FALSE(coordinator().problem());
    expectLeaseKeptForAMinute();
}

TEST_F(AppDelegateLidWakeTest, ADaemonThatNeverAnswersStillLetsTheQuitShowTheCleanupAlert) {
    launchHoldingLease();
    lidClient->always(Kind::status, Answer::timesOut());
    lidClient->always(Kind::stop, Answer::timesOut());
    lidClient->always(Kind::apply, Answer::timesOut());
    // One heartbeat passes, so the quit finds the worker already busy with a status request that
    // gets no answer.
    executor.advance(5);  // the heartbeat's pass waits for its status
    ASSERT_TRUE(coordinator().workerRunning());

    alerts->choose("Quit and Stop");
    alerts->choose("Cancel Quit");
    EXPECT_EQ(quit(), TerminateReply::later);
    // The pass in flight times out after 25 s, the exit's own stop 25 s later; the heartbeat goes on
    // asking meanwhile.
    executor.advance(49.9);
    EXPECT_EQ(alerts->shown().size(), 1u);
    executor.advance(0.2);
    ASSERT_EQ(alerts->shown().size(), 2u);
    EXPECT_EQ(alerts->shown()[1].message, kCleanupMessage);
    EXPECT_EQ(application.replies, std::vector<bool>{false});
    EXPECT_FALSE(delegate->awaitingLidCleanup());
    EXPECT_EQ(session().phase(), AwakePhase::active);
}

// MARK: Updating

TEST_F(AppDelegateLidWakeTest, AnUpdateWaitsForTheSetupsRunningOperationBeforeItEndsTheLease) {
    launchHoldingLease();
    const std::string lease = sessionText();
    // Holds the refresh's check open, so the setup stays busy until answerCheck() is called.
    service->holdChecks = true;
    runtime::spawn(executor, setup().runOperation(setup().refreshOperation()));
    executor.runUntilIdle();
    ASSERT_TRUE(setup().isBusy());

    auto confirmed = spawn(AppDelegate::prepareForUpdateInstall(delegate));
    EXPECT_TRUE(setup().terminating());
    // This looks at the optional itself: there is no result yet, which is not the same as an
    // answer of false.
    EXPECT_FALSE(*confirmed);
    EXPECT_TRUE(lidClient->requestsOf(Kind::stop).empty()) << "nothing ended while the operation runs";

    // Holding is switched off before the pending check is answered, so a further check by the same
    // operation would not be held again.
    service->holdChecks = false;
    service->answerCheck();
    executor.runUntilIdle();
    EXPECT_EQ(*confirmed, true);
    EXPECT_EQ(lidClient->log().back(), "stop " + lease);
    EXPECT_EQ(session().phase(), AwakePhase::active) << "the session runs until the relaunch's quit";

    delegate->handleUpdateAborted();
    executor.runUntilIdle();
    EXPECT_FALSE(setup().terminating());
    EXPECT_FALSE(coordinator().stopping());
    EXPECT_EQ(lidClient->log().back(), "apply " + lease) << "the aborted update applies the lease again";
    expectLeaseKeptForAMinute();
}

// MARK: The setup's removal hooks

TEST_F(AppDelegateLidWakeTest, TheRemovalPreparationAllowsAnIndependentUpgradeOnlyForAnAutomaticUpdate) {
    launch();
    lidClient->always(Kind::status, Answer::fails("connectionUnavailable"));
    for (const HelperRegistrationIntent intent :
         {HelperRegistrationIntent::automaticUpdate, HelperRegistrationIntent::explicitEnable,
          HelperRegistrationIntent::explicitRepair, HelperRegistrationIntent::removal}) {
        SCOPED_TRACE(std::string(intent.toString()));
        // The automatic update comes first and logs a preflight failure; without clearing, that
        // line would be counted for the three intents after it.
        sink->clear();
        auto prepared = spawn(AppDelegate::prepareLidHelperRemoval(delegate, intent));
        EXPECT_EQ(*prepared, Preparation::remoteUnknown(kUnreachable));
        // The service stays marked as managed after the preparation; the after-removal hook is
        // what clears the mark.
        EXPECT_TRUE(coordinator().managingService());
        // Only the automatic update's reinstall runs the independent checks (this test program is no
        // instance of the application, so its instance check fails and says so).
        bool preflight = false;
        for (const auto& line : sink->lines())
            preflight =
                preflight || line.message.rfind("Independent helper upgrade preflight failed", 0) == 0;
        EXPECT_EQ(preflight, intent == HelperRegistrationIntent::automaticUpdate);
    }
}

TEST_F(AppDelegateLidWakeTest, WithTheDelegateGoneTheRemovalPreparationIsBlocked) {
    // An empty weak pointer behaves like one whose delegate has been destroyed, so no launch is
    // needed.
    auto prepared = spawn(AppDelegate::prepareLidHelperRemoval(std::weak_ptr<AppDelegate>(),
                                                               HelperRegistrationIntent::removal));
    EXPECT_EQ(*prepared, Preparation::blocked(kRestoreFailed));
}

TEST_F(AppDelegateLidWakeTest, AfterARemovalTheCoordinatorReconcilesAfreshAndSynchronises) {
    launch();
    // The ready round has to come first, because the second one unregisters the service on the
    // same launched delegate.
    for (const bool ready : {true, false}) {
        SCOPED_TRACE(ready ? "setup ready" : "setup not ready");
        if (!ready) {
            service->registered = false;
            runtime::spawn(executor, setup().runOperation(setup().refreshOperation()));
            executor.runUntilIdle();
            ASSERT_NE(setup().state(), LidWakeSetup::State::ready);
        }
        // The flags are set to true first so that a cleared one shows. The manual verification is
        // the exception: it is cleared when the setup is ready and kept when it is not.
        coordinator().setManagingService(true);
        coordinator().setManualCleanupVerified(true);
        coordinator().setReconciled(true);
        delegate->lidHelperRemoved();
        EXPECT_FALSE(coordinator().managingService());
        EXPECT_EQ(coordinator().manualCleanupVerified(), !ready);
        EXPECT_FALSE(coordinator().reconciled());
        // Checked before the executor runs, while the requested sync is still under way. Running
        // it afterwards lets this round's sync finish before the next round changes the service.
        EXPECT_TRUE(coordinator().workerRunning()) << "a sync is requested";
        executor.runUntilIdle();
    }
}

TEST_F(AppDelegateLidWakeTest, TheSetupsRemovalEndsTheHeldLeaseThroughTheHooks) {
    launchHoldingLease();
    const std::string lease = sessionText();
    runtime::spawn(executor, setup().runOperation(setup().removeServiceOperation()));
    executor.runUntilIdle();
    // The whole log is compared: one look at the lease, its stop, and one more look afterwards.
    EXPECT_EQ(lidClient->log(), (Strings{"status", "stop " + lease, "status"}));
    EXPECT_FALSE(coordinator().activeID());
    EXPECT_FALSE(coordinator().managingService()) << "the after-removal hook ran";
    EXPECT_FALSE(coordinator().reconciled());
}

}  // namespace
}  // namespace zavrino
