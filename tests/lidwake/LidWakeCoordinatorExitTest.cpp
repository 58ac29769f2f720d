/*
 * Checks how the coordinator lets go of its lease when the application quits, when the background
 * service is to be removed and when sleep is restored by hand. A test arranges a scripted client
 * that plays the daemon, drives the coordinator's coroutines on the test executor, then compares
 * the requests sent, the state and problem shown, the stored session and the log. Several tests
 * are tables run in a loop over one fixture, so their loops reset the stored session and the
 * client before a case arranges its own. An answer scripted for one request has to be set after
 * any setup that sends a request of that kind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "LidWakeCoordinatorTestFixture.hpp"
#include "app/engine/StopReason.hpp"
#include "common/SleepSettingReadError.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {
namespace {

using testing::LidWakeCoordinatorTestFixture;
using Strings = std::vector<std::string>;
using Preparation = LidWakeSetup::RemovalPreparation;

// Message a remoteUnknown answer must carry when the status read fails with connectionUnavailable.
// It is matched word for word, so a change of wording has to be made here too.
constexpr const char* kUnreachable = "The background service could not be reached.";

// Turns the two preparation coroutines into plain calls through the fixture's run. Both give an
// optional: an empty one equals neither true nor false, so a preparation that produced no answer
// fails the comparison whichever answer a test expects.
class LidWakeCoordinatorExitTest : public LidWakeCoordinatorTestFixture {
  protected:
    std::optional<bool> prepareToExit(double seconds = 0) {
        return run(coordinator->prepareToExit(), seconds);
    }
    // The flag matters when the daemon cannot be reached and nothing is owned: with false the
    // answer is remoteUnknown, with true it can still be ready if the independent upgrade
    // preflight passes.
    std::optional<Preparation> prepareForRemoval(bool allowsIndependentUpgrade = false) {
        return run(coordinator->prepareForRemoval(allowsIndependentUpgrade));
    }
};

// MARK: Exit

TEST_F(LidWakeCoordinatorExitTest, PrepareToExitEndsWhatIsOwnedAndKeepsStopping) {
    // The session's identifier is not known while the table is built, so expected requests carry
    // the placeholder <session>, which the loop fills in once the case is arranged.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool answer;
        Strings sent;
        State state;
        std::optional<std::string> problem;
    };
    // The lambdas run later, inside the loop, and reach the fixture through this. The client they
    // script is therefore the one the loop has just created, not the one present while the table
    // is built.
    const std::vector<Case> cases = {
        {"nothing owned", [&] { make(); }, true, {}, State::idle, std::nullopt},
        {"nothing owned after a foreign lease: the failure stays",
         [&] {
             // The daemon reports a lease that this coordinator neither holds nor recorded. The
             // pass fails with the stopped text and owns nothing, so quitting has nothing to stop
             // and must not wipe the failure either.
             client->daemon.activeID = Uuid::random().toString();
             wantLease();
             pass();
             client->requests.clear();
         },
         true,
         {},
         State::failed,
         text(LidWakeStatusKind::stopped)},
        {"the stop succeeds",
         [&] { holdLease(); },
         true,
         {"stop " + std::string("<session>")},
         State::idle,
         std::nullopt},
        {"the stop fails",
         [&] {
             // The lease is held first and the failure scripted afterwards, so the stop that meets
             // it is the one sent by the exit preparation.
             holdLease();
             client->script(Kind::stop, Answer::fails("cleanupFailed"));
         },
         false,
         {"stop <session>"},
         State::failed,
         kRestoreFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new coordinator reads this key as its possible session. Left in place, the session of
        // an earlier case would be taken for one that the daemon may still hold.
        defaults.removeObject(LidWakeCoordinator::kPossibleSessionKey);
        client = std::make_shared<testing::ScriptedLidPowerClient>();
        // Ends the session of the case before, so that "nothing owned" does not begin with a
        // session that wants a lease.
        controller->stop(StopReason::user);
        c.arrange();
        sink->clear();
        // Ownership and session are read before the call, because a confirmed stop clears the
        // active session and the checks below still need to know what was owned.
        const bool owned = coordinator->activeID().has_value();
        const std::string session = owned ? sessionText() : std::string();

        EXPECT_EQ(prepareToExit(), c.answer);
        Strings sent = c.sent;
        // 9 is the length of "<session>". std::string::replace throws when find returns npos, so
        // in this table an expected request has to contain the placeholder; a bare "status" line
        // would need the guarded loop of the resume test below.
        for (auto& line : sent)
            line.replace(line.find("<session>"), 9, session);
        EXPECT_EQ(client->log(), sent);
        EXPECT_EQ(coordinator->state(), c.state);
        EXPECT_EQ(coordinator->problem(), c.problem);
        // The flag stays set whether or not the stop was confirmed. It has to be cleared with
        // setStopping(false) before a lease can be wanted again.
        EXPECT_TRUE(coordinator->stopping());
        if (!owned)
            continue;
        // The line already says stopping=true, so the flag is raised before the stop is requested.
        // It is written once for a failed stop as well as for a successful one.
        EXPECT_EQ(logged(), Strings{"Stop request context=prepareToExit session=" + session +
                                    " requested=true activeSession=true stopping=true"});
        // A confirmed stop forgets the session in memory and in the stored preferences. After a
        // failed one the stored session has to survive, since it is what lets a later coordinator
        // find the lease and stop it.
        if (c.answer) {
            EXPECT_FALSE(coordinator->activeID());
            EXPECT_FALSE(coordinator->possibleID());
            EXPECT_FALSE(defaults.objectForKey(LidWakeCoordinator::kPossibleSessionKey));
            EXPECT_FALSE(coordinator->cleanupPending());
            EXPECT_FALSE(coordinator->holdsActivity());
            EXPECT_EQ(activities->activeCount(), 0u);
        } else {
            EXPECT_TRUE(coordinator->cleanupPending());
            EXPECT_EQ(storedPossibleSession(), session);
        }
    }
}

// Stopping suppresses the wish for a lease without ending the user's session, so clearing the flag
// is enough to bring the same session's lease back.
TEST_F(LidWakeCoordinatorExitTest, WhileStoppingNoLeaseIsWantedAndAClearedStopSyncsAsBefore) {
    holdLease();
    EXPECT_EQ(prepareToExit(), true);
    client->requests.clear();
    pass();
    EXPECT_TRUE(client->requests.empty());
    EXPECT_FALSE(coordinator->desiredLease());

    // The flag has to be cleared before the retry: while it is set no lease is desired and the
    // pass would send nothing.
    coordinator->setStopping(false);
    coordinator->retry();
    executor.runUntilIdle();
    // No status comes before the apply. The exit's stop was confirmed, so the coordinator owns
    // nothing that it would have to check first.
    EXPECT_EQ(client->log(), Strings{"apply " + sessionText()}) << "the session still runs: applied again";
    EXPECT_EQ(coordinator->state(), State::active);
}

// Quitting may be called off after the lease was already stopped, or after the stop failed. Both
// ways the resumed lease has to settle into ordinary renewals, with no leftover from the
// preparation that later ends it or reports it as changed.
TEST_F(LidWakeCoordinatorExitTest, AResumeAfterAnExitPreparationKeepsTheLeaseThroughTheFollowingPasses) {
    struct Case {
        const char* name;
        bool stopConfirmed;
        Strings resumed;  // what the resume's own pass sends
    };
    // A confirmed stop leaves nothing owned, so the resume applies directly. An unconfirmed one
    // leaves the lease active with its cleanup pending: the pass reads the status, stops the
    // doubtful lease and then applies a fresh one for the same session.
    const std::vector<Case> cases = {
        {"an aborted update: the lease was ended", true, {"apply <session>"}},
        {"a cancelled quit: the lease could not be ended",
         false,
         {"status", "stop <session>", "apply <session>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults.removeObject(LidWakeCoordinator::kPossibleSessionKey);
        client = std::make_shared<testing::ScriptedLidPowerClient>();
        controller->stop(StopReason::user);
        holdLease();
        // Starts the heartbeat that the minute below relies on; the passes it brings are let
        // through before the failing stop is scripted.
        coordinator->start();
        executor.runUntilIdle();
        const std::string session = sessionText();
        if (!c.stopConfirmed)
            client->script(Kind::stop, Answer::fails("cleanupFailed"));
        EXPECT_EQ(prepareToExit(), c.stopConfirmed);

        client->requests.clear();
        sink->clear();
        coordinator->setStopping(false);
        coordinator->retry();
        executor.runUntilIdle();
        Strings resumed = c.resumed;
        // The "status" line has no placeholder, so the position is tested before the replacement.
        for (auto& line : resumed) {
            if (const auto at = line.find("<session>"); at != std::string::npos)
                line.replace(at, 9, session);
        }
        EXPECT_EQ(client->log(), resumed);
        EXPECT_EQ(coordinator->state(), State::active);

        // A minute of heartbeats: each checks the lease, two renew it, and nothing reports it changed.
        client->requests.clear();
        sink->clear();
        executor.advance(60);
        // Heartbeats come 5 s apart, which makes 60 / 5 = 12 status reads. A renewal is due once
        // the last one is 30 s old, so the minute holds two, at 30 s and at 60 s.
        EXPECT_EQ(client->requestsOf(Kind::status).size(), 12u);
        EXPECT_EQ(client->requestsOf(Kind::apply).size(), 2u);
        EXPECT_TRUE(client->requestsOf(Kind::stop).empty());
        // An apply that replaces its own session is a renewal. A stop request or a report of a
        // changed lease would differ from this text and fail here.
        for (const auto& line : logged())
            EXPECT_EQ(line, "Apply/renew session=" + session + " replacing=" + session);
        EXPECT_EQ(coordinator->state(), State::active);
        EXPECT_FALSE(coordinator->problem());
        EXPECT_FALSE(coordinator->failedID());
        EXPECT_EQ(coordinator->activeID(), sessionID());
        EXPECT_EQ(controller->phase(), AwakePhase::active);
        // Ends this coordinator before the next case, as its heartbeat would otherwise share the
        // executor with the next one.
        coordinator.reset();
        executor.runUntilIdle();
    }
}

TEST_F(LidWakeCoordinatorExitTest, PrepareToExitWaitsForThePassInFlightOnlyWhileTheHeartbeatKeepsAsking) {
    // A daemon that never answers: every request times out after 25 s.
    holdLease();
    coordinator->start();
    executor.runUntilIdle();
    // The answers change only after the lease is held and the heartbeat started, so the setup
    // still succeeds and the waiting begins with the next heartbeat.
    client->always(Kind::status, Answer::timesOut());
    client->always(Kind::stop, Answer::timesOut());
    client->always(Kind::apply, Answer::timesOut());
    client->requests.clear();
    executor.advance(5);  // the heartbeat's pass now waits for its status
    // Without a pass in flight the exit would send its stop at once, and the times checked below
    // would prove nothing about the wait.
    ASSERT_TRUE(coordinator->workerRunning());

    auto answer = std::make_shared<std::optional<bool>>();
    // The coroutine lambda captures nothing and takes its pointers as parameters. Parameters are
    // copied into the coroutine frame, while captures would belong to the temporary lambda, which
    // is gone before the coroutine resumes. The shared answer can be read while the coroutine is
    // suspended.
    runtime::spawn(executor,
                   [](std::shared_ptr<LidWakeCoordinator> c,
                      std::shared_ptr<std::optional<bool>> out) -> runtime::Task<void> {
                       const bool confirmed = co_await c->prepareToExit();
                       *out = confirmed;
                   }(coordinator, answer));

    // The pass in flight times out 25 s after it began; the exit's own stop 25 s after that. Heartbeats
    // keep asking meanwhile, and each worker they start runs one pass at most.
    executor.advance(24.9);
    // Counted from the spawn, the pass times out at 25 s and the exit's stop at 50 s. The checks
    // fall at 24.9 s, 49.9 s and 50.1 s, just around those two limits.
    EXPECT_FALSE(*answer);
    executor.advance(25);
    EXPECT_FALSE(*answer);
    executor.advance(0.2);
    ASSERT_TRUE(*answer) << "the exit preparation waits no longer than the pass in flight and its stop";
    // The first star reaches the optional and the second its value: an answer has arrived, and it
    // is false because the stop was never confirmed.
    EXPECT_FALSE(**answer);
    // Passes started by later heartbeats go on trying to end the lease (`cleaning` while one waits).
    EXPECT_NE(coordinator->state(), State::idle);
    EXPECT_EQ(coordinator->problem(), kRestoreFailed);
    EXPECT_TRUE(coordinator->cleanupPending());
    EXPECT_TRUE(coordinator->stopping());
    EXPECT_EQ(client->mostInFlight, 2) << "a pass started by a heartbeat runs beside the exit's stop";
}

// MARK: Service removal

TEST_F(LidWakeCoordinatorExitTest, PrepareForRemovalAnswersByWhatTheDaemonHoldsAndOwes) {
    // An identifier that the coordinators made in this test have never recorded, so a daemon
    // holding it counts as serving another instance.
    const Uuid foreign = Uuid::random();
    // sent lists the requests in order, where "stop " with nothing after it is a stop that names
    // no session. conflict is expected only where the daemon holds someone else's lease.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool allowsIndependentUpgrade;
        Preparation answer;
        Strings sent;
        bool conflict;
    };
    const std::vector<Case> cases = {
        {"not registered, nothing owned",
         [&] { setServiceStatus(platform::ServiceStatus::notRegistered); },
         false,
         Preparation::ready(),
         {},
         false},
        {"waiting for approval, nothing owned",
         [&] { setServiceStatus(platform::ServiceStatus::requiresApproval); },
         false,
         Preparation::ready(),
         {},
         false},
        {"enabled, the daemon idle", [] {}, false, Preparation::ready(), {"status"}, false},
        {"the daemon holds another session",
         [&] { client->daemon.activeID = foreign.toString(); },
         false,
         Preparation::blocked(text(LidWakeStatusKind::ownedByAnotherInstance)),
         {"status"},
         true},
        {"the daemon owes a restore nobody here knows of: stopped, read again, ready",
         [&] { client->daemon.cleanupPending = true; },
         false,
         Preparation::ready(),
         {"status", "stop ", "status"},
         false},
        {"the daemon still owes it after the stop",
         [&] {
             // The first report is read before the stop and the second after it. Both still owe
             // the restore, although the stop itself succeeds; the daemon's own record would be
             // clear by then, as the case above shows.
             client->daemon.cleanupPending = true;
             client->script(Kind::status, Answer::reports(LidRemoteStatus{"", "", true, ""}));
             client->script(Kind::status, Answer::reports(LidRemoteStatus{"", "", true, "explicitStop"}));
         },
         false,
         Preparation::blocked(kRestoreFailed),
         {"status", "stop ", "status"},
         false},
        {"the stop fails",
         [&] {
             // With the stop refused there is no second status read: the answer is blocked
             // straight away.
             client->daemon.cleanupPending = true;
             client->script(Kind::stop, Answer::fails("cleanupFailed"));
         },
         false,
         Preparation::blocked(kRestoreFailed),
         {"status", "stop "},
         false},
        {"unreachable, nothing owned",
         [&] { client->always(Kind::status, Answer::fails("connectionUnavailable")); },
         false,
         Preparation::remoteUnknown(kUnreachable),
         {"status"},
         false},
        {"unreachable, nothing owned, an upgrade that passes the preflight",
         [&] { client->always(Kind::status, Answer::fails("connectionUnavailable")); },
         true,
         Preparation::ready(),
         {"status"},
         false},
        {"unreachable, nothing owned, an upgrade that fails the preflight",
         [&] {
             // The failed read alone would allow this upgrade. Disabled sleep makes the preflight
             // fail, so the answer falls back to remoteUnknown.
             client->always(Kind::status, Answer::fails("connectionUnavailable"));
             sleepDisabled = true;
         },
         true,
         Preparation::remoteUnknown(kUnreachable),
         {"status"},
         false},
        {"unreachable with a possible session",
         [&] {
             // A possible session means that the daemon may hold a lease of ours. That blocks
             // removal even where the upgrade flag is given, because nobody can confirm that the
             // lease has ended.
             coordinator->setPossibleID(Uuid::random());
             client->always(Kind::status, Answer::fails("connectionUnavailable"));
         },
         true,
         Preparation::blocked(kRestoreFailed),
         {"status"},
         false},
        {"unreachable with a possible session after a verified manual cleanup",
         [&] {
             // A cleanup verified by hand lifts the block of the possible session, but says
             // nothing about the daemon itself, so the answer is remoteUnknown and not ready.
             coordinator->setPossibleID(Uuid::random());
             coordinator->setManualCleanupVerified(true);
             client->always(Kind::status, Answer::fails("connectionUnavailable"));
         },
         false,
         Preparation::remoteUnknown(kUnreachable),
         {"status"},
         false},
        {"a verified manual cleanup, but sleep reads disabled again",
         [&] {
             // The earlier verification is not taken on its word. Sleep is read anew, and a
             // disabled setting brings the block back.
             coordinator->setPossibleID(Uuid::random());
             coordinator->setManualCleanupVerified(true);
             sleepDisabled = true;
             client->always(Kind::status, Answer::fails("connectionUnavailable"));
         },
         false,
         Preparation::blocked(kRestoreFailed),
         {"status"},
         false},
        {"a verified manual cleanup, but sleep cannot be read",
         [&] {
             // A read that fails counts like disabled sleep here: without proof that sleep works,
             // the possible session goes on blocking.
             coordinator->setPossibleID(Uuid::random());
             coordinator->setManualCleanupVerified(true);
             sleepReadError = std::make_exception_ptr(
                 SleepSettingReadError(SleepSettingReadError::Kind::rootDomainUnavailable));
             client->always(Kind::status, Answer::fails("connectionUnavailable"));
         },
         false,
         Preparation::blocked(kRestoreFailed),
         {"status"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults.removeObject(LidWakeCoordinator::kPossibleSessionKey);
        client = std::make_shared<testing::ScriptedLidPowerClient>();
        sleepDisabled = false;
        sleepReadError = nullptr;
        // The coordinator starts out with the setting on and the service ready; arrange changes
        // the service status or the session afterwards, so it acts on a coordinator that already
        // exists.
        setRequested(true);
        makeServiceReady();
        make();
        c.arrange();
        sink->clear();
        EXPECT_EQ(prepareForRemoval(c.allowsIndependentUpgrade), c.answer);
        EXPECT_EQ(client->log(), c.sent);
        // The coordinator keeps managing the service after the answer, whatever it was. No pass
        // runs while that flag is set, hence the explicit release at the end of the loop.
        EXPECT_TRUE(coordinator->managingService());
        EXPECT_EQ(coordinator->managementConflict(), c.conflict);
        if (c.answer.kind() == Preparation::Kind::blocked) {
            EXPECT_EQ(coordinator->state(), State::failed);
            EXPECT_EQ(coordinator->problem(), c.answer.message());
        }
        if (c.answer == Preparation::ready()) {
            EXPECT_FALSE(coordinator->possibleID());
            EXPECT_FALSE(coordinator->cleanupPending());
        }
        const Strings errors = loggedAt(platform::LogLevel::error);
        // The word "unreachable" in the name selects the cases whose log is checked, so a new case
        // needs it for its error line to be compared. The request count makes sure the read was
        // really sent.
        const bool failedToReach = !c.sent.empty() && client->requests.size() == c.sent.size() &&
                                   std::string(c.name).find("unreachable") != std::string::npos;
        if (failedToReach) {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors[0],
                      "Service preparation failed: LidPowerClientError(reason: \"connectionUnavailable\")");
        }
        coordinator->setManagingService(false);
        executor.runUntilIdle();
    }
}

TEST_F(LidWakeCoordinatorExitTest, PrepareForRemovalEndsTheHeldLeaseAfterThePassInFlight) {
    holdLease();
    clock.advance(30);
    // At 30 s the renewal is due and its apply takes 4 s, so the pass is still waiting for the
    // daemon when the preparation begins.
    client->script(Kind::apply, Answer::succeeds(4));
    coordinator->requestSync();
    executor.runUntilIdle();
    // The pass has already sent its requests. Clearing them leaves in the log just what the
    // preparation sends.
    client->requests.clear();
    sink->clear();

    auto answer = std::make_shared<std::optional<Preparation>>();
    runtime::spawn(executor,
                   [](std::shared_ptr<LidWakeCoordinator> c,
                      std::shared_ptr<std::optional<Preparation>> out) -> runtime::Task<void> {
                       Preparation prepared = co_await c->prepareForRemoval(false);
                       *out = prepared;
                   }(coordinator, answer));
    executor.advance(4);
    EXPECT_EQ(*answer, Preparation::ready());
    // Nothing here can be sent before the apply answers at 4 s. Then the status shows the held
    // lease, the stop ends it and the second status confirms that the daemon holds and owes
    // nothing.
    EXPECT_EQ(client->log(), (Strings{"status", "stop " + sessionText(), "status"}));
    EXPECT_EQ(coordinator->state(), State::idle);
    EXPECT_FALSE(coordinator->activeID());
    EXPECT_FALSE(coordinator->holdsActivity());
    EXPECT_TRUE(logged().empty()) << "the preparation's stop is not a stop request";
}

TEST_F(LidWakeCoordinatorExitTest, TheIndependentUpgradePreflightAnswersFalseAtTheFirstFailingTest) {
    // logs marks the checks that throw. A check that simply answers no is an ordinary refusal and
    // leaves no error line.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool logs;
    };
    const std::vector<Case> cases = {
        {"not requested", [&] { setRequested(false); }, false},
        {"not enabled", [&] { setServiceStatus(platform::ServiceStatus::requiresApproval); }, false},
        {"an active session", [&] { holdLeaseForPreflight(); }, false},
        {"a possible session", [&] { coordinator->setPossibleID(Uuid::random()); }, false},
        {"a pending cleanup", [&] { markCleanupPending(); }, false},
        {"another instance runs", [&] { otherInstances = true; }, false},
        {"the instance check fails",
         [&] { instanceCheckError = std::make_exception_ptr(std::runtime_error("no process table")); }, true},
        {"sleep is disabled", [&] { sleepDisabled = true; }, false},
        {"sleep cannot be read",
         [&] {
             sleepReadError = std::make_exception_ptr(
                 SleepSettingReadError(SleepSettingReadError::Kind::propertyUnavailable));
         },
         true},
        {"another instance started during the read",
         [&] {
             // The read takes 1 s and the hook changes the world meanwhile. What was tested before
             // the read has to be tested again after it, or this and the two cases below would
             // answer true.
             sleepReadDelay = 1;
             duringSleepRead = [this] { otherInstances = true; };
         },
         false},
        {"turned off during the read",
         [&] {
             sleepReadDelay = 1;
             duringSleepRead = [this] { setRequested(false); };
         },
         false},
        {"a session recorded during the read",
         [&] {
             sleepReadDelay = 1;
             duringSleepRead = [this] { coordinator->setPossibleID(Uuid::random()); };
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults.removeObject(LidWakeCoordinator::kPossibleSessionKey);
        client = std::make_shared<testing::ScriptedLidPowerClient>();
        sleepDisabled = false;
        sleepReadError = nullptr;
        sleepReadDelay = 0;
        duringSleepRead = nullptr;
        otherInstances = false;
        instanceCheckError = nullptr;
        setRequested(true);
        makeServiceReady();
        make();
        // The same setup has to pass before arrange touches it. Only then does the false that
        // follows show the effect of the case. The 2 s leave room for the delayed reads of 1 s.
        ASSERT_EQ(run(coordinator->independentUpgradePreflight(), 2), true) << "all tests pass";
        sink->clear();
        c.arrange();
        EXPECT_EQ(run(coordinator->independentUpgradePreflight(), 2), false);
        const Strings errors = loggedAt(platform::LogLevel::error);
        EXPECT_EQ(errors.size(), c.logs ? 1u : 0u);
        if (c.logs) {
            // rfind with position 0 tests the beginning of the line, leaving the text of the
            // particular exception open.
            EXPECT_EQ(errors[0].rfind("Independent helper upgrade preflight failed: ", 0), 0u) << errors[0];
        }
    }
}

// The offer needs a recorded cleanup issue together with something left to clean up. Verification
// needs a successful read that finds sleep enabled, and sets its own flag without settling the
// pending cleanup.
TEST_F(LidWakeCoordinatorExitTest,
       ManualCleanupIsOfferedOnlyForACleanupIssueAndVerifiedOnlyByAReadOfEnabledSleep) {
    setRequested(true);
    makeServiceReady();
    make();
    EXPECT_FALSE(coordinator->needsManualCleanup());
    coordinator->setPossibleID(Uuid::random());
    markCleanupPending();
    recordIssue(SetupIssueKind::remoteUnknown);
    EXPECT_FALSE(coordinator->needsManualCleanup()) << "an issue of another kind";
    recordIssue(SetupIssueKind::cleanup);
    EXPECT_TRUE(coordinator->needsManualCleanup());
    coordinator->setPossibleID(std::nullopt);
    EXPECT_TRUE(coordinator->needsManualCleanup()) << "the pending cleanup alone";

    sleepDisabled = true;
    EXPECT_EQ(run(coordinator->verifyManualCleanup()), false);
    EXPECT_FALSE(coordinator->manualCleanupVerified());
    sleepDisabled = false;
    sleepReadError =
        std::make_exception_ptr(SleepSettingReadError(SleepSettingReadError::Kind::invalidPropertyType));
    EXPECT_EQ(run(coordinator->verifyManualCleanup()), false);
    EXPECT_FALSE(coordinator->manualCleanupVerified());
    // The list has one entry although two verifications failed: sleep that reads as disabled is an
    // answer and not an error, so it is not logged.
    EXPECT_EQ(loggedAt(platform::LogLevel::error),
              Strings{"Manual cleanup read failed: SleepSettingReadError.invalidPropertyType"});
    sleepReadError = nullptr;
    EXPECT_EQ(run(coordinator->verifyManualCleanup()), true);
    EXPECT_TRUE(coordinator->manualCleanupVerified());
    EXPECT_TRUE(coordinator->cleanupPending()) << "nothing else changes";
}

}  // namespace
}  // namespace zavrino
