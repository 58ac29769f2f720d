/*
 * Checks the coordinator's passes, in which it compares the lease the session wants with what the
 * daemon holds and sends status, stop and apply accordingly. A test sets up session, setting and a
 * scripted daemon, runs a pass, and compares the ordered requests, the state, the problem shown
 * and the log. Later passes show what the first one left behind: a pending cleanup, a failed
 * session, or a budget for automatic recovery. Time moves only when a test advances it, so limits
 * such as 30 s and 300 s can be met exactly. Tables share one fixture and clear what earlier cases
 * stored or scripted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "LidWakeCoordinatorTestFixture.hpp"
#include "app/engine/StopReason.hpp"
#include "platform/ServiceStatus.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {
namespace {

using testing::LidWakeCoordinatorTestFixture;
using Strings = std::vector<std::string>;

// Builds the expected log lines whole, so that a test also notices a wrong session or flag in
// them, and not just a missing line.
class LidWakeCoordinatorSyncTest : public LidWakeCoordinatorTestFixture {
  protected:
    // requested follows the setting, activeSession whether the controller has a running session,
    // and stopping the exit flag. The defaults fit a stop sent while a session runs with the
    // setting on. For a stop without a session the caller passes "none".
    std::string stopLine(const std::string& context, const std::string& session, bool requested = true,
                         bool activeSession = true, bool stopping = false) const {
        auto word = [](bool value) { return value ? std::string("true") : std::string("false"); };
        return "Stop request context=" + context + " session=" + session + " requested=" + word(requested) +
               " activeSession=" + word(activeSession) + " stopping=" + word(stopping);
    }
    // A first apply has nothing to replace and says "none", and so does one that follows a stop. A
    // renewal names its own session in both places.
    static std::string applyLine(const std::string& session, const std::string& replacing = "none") {
        return "Apply/renew session=" + session + " replacing=" + replacing;
    }
};

// Walks through the fallback order for a stop by taking one source away at a time: first a held
// lease, then a recorded session alone, then neither.
TEST_F(LidWakeCoordinatorSyncTest, AStopNamesTheActiveSessionElseThePossibleOneElseNone) {
    holdLease();
    runVoid(coordinator->requestStop("prepareToExit"));
    EXPECT_EQ(client->log(), Strings{"stop " + sessionText()});
    EXPECT_EQ(logged(), Strings{stopLine("prepareToExit", sessionText())});

    const Uuid possible = Uuid::random();
    // The new coordinator reads the key when it is made, so it knows the possible session without
    // holding an active one. The controller's session goes on, which is why the line still says
    // activeSession=true.
    defaults.set(platform::PropertyValue(possible.toString()), LidWakeCoordinator::kPossibleSessionKey);
    make();
    client->requests.clear();
    sink->clear();
    runVoid(coordinator->requestStop("replaceOrCleanupLease"));
    EXPECT_EQ(client->log(), Strings{"stop " + possible.toString()});
    EXPECT_EQ(logged(), Strings{stopLine("replaceOrCleanupLease", possible.toString())});

    // Removes the possible session, the running session and the setting, so that both flags in the
    // line become false and no identifier is left to send.
    coordinator->setPossibleID(std::nullopt);
    controller->stop(StopReason::user);
    setRequested(false);
    client->requests.clear();
    sink->clear();
    runVoid(coordinator->requestStop("inactiveOrFailedSession"));
    // The request still goes out, with an empty session, while the log says "none".
    EXPECT_EQ(client->log(), Strings{"stop "});
    EXPECT_EQ(logged(), Strings{stopLine("inactiveOrFailedSession", "none", false, false)});
}

// requestStop leaves the consequences of a failure to its caller: the error passes through, and
// the lease still counts as held until the caller decides otherwise.
TEST_F(LidWakeCoordinatorSyncTest, AFailedStopRequestThrowsTheClientsErrorAndChangesNothing) {
    holdLease();
    client->script(Kind::stop, Answer::fails("cleanupFailed"));
    bool threw = false;
    // An exception inside a coroutine surfaces where it is awaited, so the catch has to be in a
    // coroutine too. Raw pointers suffice as parameters, since the coordinator and threw outlive
    // this call.
    runVoid([](LidWakeCoordinator* c, bool* out) -> runtime::Task<void> {
        try {
            co_await c->requestStop("prepareToExit");
        } catch (const LidPowerClientError& error) {
            *out = error.reason() == "cleanupFailed";
        }
    }(coordinator.get(), &threw));
    EXPECT_TRUE(threw);
    EXPECT_EQ(coordinator->activeID(), sessionID());
    EXPECT_EQ(coordinator->state(), State::active);
    EXPECT_FALSE(coordinator->cleanupPending());
}

TEST_F(LidWakeCoordinatorSyncTest, TheRecoveryBudgetAllowsThreeAttemptsIn300SecondsAtLeast30SecondsApart) {
    // refused is a change that comes too soon after the last attempt, where waiting helps. paused
    // means that the attempts are used up, where waiting no longer helps and a retry is needed.
    enum class Outcome { reEnabled, refused, paused };
    struct Change {
        double at;  // seconds since the first change
        Outcome outcome;
        bool retryBefore = false;
    };
    struct Case {
        const char* name;
        std::vector<Change> changes;
    };
    // The limits are closed on the side that allows: 30 s after an attempt is enough, and an
    // attempt exactly 300 s old is out of the count. At 299.9 s the attempt made at 0 still
    // counts, and the fourth change pauses recovery.
    const std::vector<Case> cases = {
        {"three 30 s apart, a fourth within 300 s of the first",
         {{0, Outcome::reEnabled},
          {30, Outcome::reEnabled},
          {60, Outcome::reEnabled},
          {90, Outcome::paused}}},
        {"two 10 s apart", {{0, Outcome::reEnabled}, {10, Outcome::refused}}},
        {"an attempt exactly 300 s old no longer counts",
         {{0, Outcome::reEnabled},
          {30, Outcome::reEnabled},
          {60, Outcome::reEnabled},
          {300, Outcome::reEnabled}}},
        {"one just younger still counts",
         {{0, Outcome::reEnabled},
          {30, Outcome::reEnabled},
          {60, Outcome::reEnabled},
          {299.9, Outcome::paused}}},
        {"paused stays paused until a retry",
         {{0, Outcome::reEnabled},
          {30, Outcome::reEnabled},
          {60, Outcome::reEnabled},
          {90, Outcome::paused},
          {1000, Outcome::paused},
          {5000, Outcome::paused},
          {5001, Outcome::reEnabled, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        const Uuid id = Uuid::random();
        const double start = clock.continuousNow();
        int attempts = 0;
        for (const auto& change : c.changes) {
            SCOPED_TRACE(change.at);
            // Turns the absolute time of the change into a step from the present. After the change
            // at 30, the one at 60 advances the clock by start + 60 - (start + 30) = 30 s.
            clock.advance(start + change.at - clock.continuousNow());
            if (change.retryBefore) {
                // In the last case the attempts were long out of the 300 s at 1000 and 5000, yet
                // recovery stayed paused. The pause is therefore a flag of its own, which the
                // retry has to lift.
                coordinator->retry();
                executor.runUntilIdle();
            }
            sink->clear();
            // Called directly, without a daemon report or a pass, so that the outcome depends on
            // the clock and the budget alone.
            coordinator->handleExternalSettingChange(id);
            EXPECT_TRUE(coordinator->externalSettingChanged());
            switch (change.outcome) {
                case Outcome::reEnabled:
                    ++attempts;
                    EXPECT_EQ(coordinator->state(), State::enabling);
                    EXPECT_EQ(coordinator->problem(), text(LidWakeStatusKind::reEnabling));
                    EXPECT_FALSE(coordinator->failedID());
                    // The number is read after the call and so includes the attempt that was just
                    // scheduled.
                    EXPECT_EQ(logged(),
                              Strings{"Scheduling automatic lid recovery attempt " +
                                      std::to_string(coordinator->autoRecoveryAttempts().size()) + "/3"});
                    break;
                // A refusal marks the session as failed but leaves recovery unpaused, so a later
                // pass can still re-enable it. Nothing is logged, because no attempt was
                // scheduled.
                case Outcome::refused:
                    EXPECT_EQ(coordinator->state(), State::failed);
                    EXPECT_EQ(coordinator->problem(), text(LidWakeStatusKind::changedByAnotherApp));
                    EXPECT_EQ(coordinator->failedID(), id);
                    EXPECT_FALSE(coordinator->autoRecoveryPaused());
                    EXPECT_TRUE(logged().empty());
                    break;
                case Outcome::paused:
                    EXPECT_EQ(coordinator->state(), State::failed);
                    EXPECT_EQ(coordinator->problem(), text(LidWakeStatusKind::pausedAfterRepeatedChanges));
                    EXPECT_EQ(coordinator->failedID(), id);
                    EXPECT_TRUE(coordinator->autoRecoveryPaused());
                    break;
            }
        }
        // Guards the table itself: a case in which nothing was ever re-enabled would not show that
        // the budget allows anything.
        EXPECT_GT(attempts, 0);
    }
}

TEST_F(LidWakeCoordinatorSyncTest, TheBudgetIsMeasuredOnTheDaemonsClockAndWordedForTheMachine) {
    // Set before the coordinator is made, so that the machine has no battery from the
    // coordinator's start.
    hasBattery = false;
    make();
    const Uuid id = Uuid::random();
    coordinator->handleExternalSettingChange(id);
    // The attempt is noted as the local continuous time plus kUptimeOffset, which is the daemon's
    // clock, and the next one is allowed 30 s later on that same clock. Mixing the two clocks
    // would shift the wait by the offset.
    EXPECT_EQ(coordinator->autoRecoveryAttempts(),
              std::vector<double>{clock.continuousNow() + kUptimeOffset});
    EXPECT_EQ(coordinator->nextAutoRecoveryAt(), clock.continuousNow() + kUptimeOffset + 30);
    EXPECT_EQ(coordinator->problem(), lidWakeStatusText(LidWakeStatusKind::reEnabling, true));
    // Spells out the wording for a machine without a battery once, so that the comparison above
    // cannot pass with the text of the other kind of machine.
    EXPECT_EQ(*coordinator->problem(), "Re-enabling system sleep prevention\u2026");
}

// MARK: First reconciliation

TEST_F(LidWakeCoordinatorSyncTest, TheFirstPassReconcilesWithWhatTheDaemonHolds) {
    const Uuid recorded = Uuid::random();
    const Uuid foreign = Uuid::random();
    // The expected requests are functions, because the current session starts only after the table
    // is built and sessionText would otherwise name the wrong one. reconciled tells whether the
    // first pass settled matters with the daemon.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<Strings()> firstPass;
        State state;
        std::optional<std::string> problem;
        bool reconciled;
        std::function<Strings()> secondPass;
    };
    const std::vector<Case> cases = {
        {"the recorded session is still held: stopped, then the current lease applied",
         [&] {
             // The stored session and the daemon agree: this is a lease left by an earlier run. It
             // is stopped by name before the current session gets its own.
             defaults.set(platform::PropertyValue(recorded.toString()),
                          LidWakeCoordinator::kPossibleSessionKey);
             client->daemon.activeID = recorded.toString();
         },
         [&] {
             return Strings{"status", "stop " + recorded.toString(), "apply " + sessionText()};
         },
         State::active, std::nullopt, true, [&] { return Strings{"status"}; }},
        {"a foreign lease: nothing sent, read again by every pass",
         [&] { client->daemon.activeID = foreign.toString(); }, [&] { return Strings{"status"}; },
         State::failed, text(LidWakeStatusKind::stopped), false, [&] { return Strings{"status"}; }},
        {"a recorded session the daemon no longer holds is forgotten",
         [&] {
             // The session is stored, but the daemon holds nothing. There is nothing to stop, and
             // the apply may follow at once.
             defaults.set(platform::PropertyValue(recorded.toString()),
                          LidWakeCoordinator::kPossibleSessionKey);
         },
         [&] {
             return Strings{"status", "apply " + sessionText()};
         },
         State::active, std::nullopt, true, [&] { return Strings{"status"}; }},
        {"an idle daemon owing a restore: a stop of nothing first",
         [&] { client->daemon.cleanupPending = true; },
         [&] {
             // The daemon owes a restore without naming a session, so the stop carries an empty
             // one. It has to come before the apply, so that the new lease begins from a restored
             // setting.
             return Strings{"status", "stop ", "apply " + sessionText()};
         },
         State::active, std::nullopt, true, [&] { return Strings{"status"}; }},
        {"an unreachable daemon: failed and pending, reconciled at the first pass that reaches it",
         [&] { client->script(Kind::status, Answer::fails("connectionUnavailable")); },
         [&] { return Strings{"status"}; }, State::failed, kRestoreFailed, false,
         [&] {
             // The failed first read left a cleanup pending, as the daemon may hold anything. Once
             // it answers, that cleanup costs a stop before the lease is applied, even though the
             // daemon turns out to be idle.
             return Strings{"status", "stop ", "apply " + sessionText()};
         }},
        {"the reconciliation's stop fails: its own pending cleanup is stopped once more before the apply",
         [&] {
             client->daemon.cleanupPending = true;
             client->script(Kind::stop, Answer::fails("cleanupDeferred"));
         },
         [&] {
             return Strings{"status", "stop "};
         },
         State::failed, kRestoreFailed, false,
         [&] {
             // Two stops with different causes: the first is the reconciliation's, repeated
             // because the daemon still owes its restore, and the second settles the cleanup that
             // the coordinator marked as pending when the earlier stop failed.
             return Strings{"status", "stop ", "stop ", "apply " + sessionText()};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults.removeObject(LidWakeCoordinator::kPossibleSessionKey);
        client = std::make_shared<testing::ScriptedLidPowerClient>();
        controller->stop(StopReason::user);
        // Arranged before wantLease, so that the coordinator's first pass already meets the stored
        // session and the daemon's condition.
        c.arrange();
        wantLease();
        pass();
        EXPECT_EQ(client->log(), c.firstPass());
        EXPECT_EQ(coordinator->state(), c.state);
        EXPECT_EQ(coordinator->problem(), c.problem);
        EXPECT_EQ(coordinator->reconciled(), c.reconciled);
        // In this table a cleanup is pending exactly where the restore text is shown. The foreign
        // lease fails too, but leaves no cleanup behind.
        EXPECT_EQ(coordinator->cleanupPending(), c.problem == std::optional<std::string>(kRestoreFailed));
        client->requests.clear();
        pass();
        EXPECT_EQ(client->log(), c.secondPass());
        // The stored session must now be the current one, whatever an earlier run had recorded, so
        // that the next start would look for the right lease.
        if (c.state == State::active) {
            EXPECT_EQ(storedPossibleSession(), sessionText());
        }
        for (const auto& line : logged()) {
            EXPECT_TRUE(line.rfind("Apply/renew", 0) == 0 || line.rfind("Stop request", 0) == 0)
                << "a reconciliation logs nothing of its own: " << line;
        }
        sink->clear();
    }
}

// MARK: The daemon's reports

TEST_F(LidWakeCoordinatorSyncTest, TheDaemonsStopReasonsReachTheSessionAndTheCoordinator) {
    // stopsSession ends the user's session; reEnables applies again under the recovery budget;
    // unreadable and stoppedText leave the session running with a failed lease; cleared treats the
    // lease as simply gone and applies a new one.
    enum class Effect { stopsSession, reEnables, unreadable, stoppedText, cleared };
    // The reason alone does not decide. It also matters whether the stopped lease was ours,
    // whether somebody else holds one now, and whether the user has started another session
    // meanwhile.
    struct Case {
        const char* reason;
        bool stoppedIsLocal;
        bool foreignActive;
        bool sessionChanged;
        Effect effect;
    };
    // "expired" shows the difference: for our current session it stops the session, even if
    // another lease is held. After a change of session it is old news and is cleared, and for a
    // stranger's lease with another one held it becomes the stopped text.
    const std::vector<Case> cases = {
        {"expired", true, false, false, Effect::stopsSession},
        {"battery", true, false, false, Effect::stopsSession},
        {"lowBattery", true, false, false, Effect::stopsSession},
        {"thermalPressure", true, false, false, Effect::stopsSession},
        {"expired", true, true, false, Effect::stopsSession},
        {"expired", true, false, true, Effect::cleared},
        {"thermalPressure", false, false, false, Effect::cleared},
        {"expired", false, true, false, Effect::stoppedText},
        {"settingChanged", true, false, false, Effect::reEnables},
        {"settingChanged", true, true, false, Effect::stoppedText},
        {"settingChanged", false, false, false, Effect::cleared},
        {"sleepSettingUnavailable", true, false, false, Effect::unreadable},
        {"sleepSettingUnavailable", true, true, false, Effect::stoppedText},
        {"readingUnavailable", true, false, false, Effect::stoppedText},
        {"readingUnavailable", false, false, false, Effect::stoppedText},
        {"leaseExpired", true, false, false, Effect::cleared},
        {"explicitStop", true, false, false, Effect::cleared},
        {"", false, false, false, Effect::cleared},
        {"leaseExpired", true, true, false, Effect::stoppedText},
    };
    for (const auto& c : cases) {
        const std::string trace =
            std::string(c.reason) + (c.stoppedIsLocal ? ", ours stopped" : ", other stopped") +
            (c.foreignActive ? ", another held" : "") + (c.sessionChanged ? ", session changed" : "");
        SCOPED_TRACE(trace);
        defaults.removeObject(LidWakeCoordinator::kPossibleSessionKey);
        client = std::make_shared<testing::ScriptedLidPowerClient>();
        // Emptied before each case, because a stopped session is expected to give exactly one
        // notice and a cleared report none.
        notices.clear();
        controller->stop(StopReason::user);
        holdLease();
        const std::string local = sessionText();
        const std::string foreign = Uuid::random().toString();
        // Replaces the daemon's whole status after the lease was held, so the coordinator still
        // believes in its lease until the next pass reads this report.
        client->daemon = stoppedBy(c.stoppedIsLocal ? local : Uuid::random().toString(), c.reason,
                                   c.foreignActive ? foreign : "");
        // The coordinator still holds the first session's lease while the controller wants the
        // second. The report then speaks of a session that is no longer wanted.
        if (c.sessionChanged)
            startSession();
        const std::string current = sessionText();
        const std::string remoteChanged =
            "Remote lease changed local=" + local + " active=" + client->daemon.activeID +
            " stopped=" + client->daemon.stoppedID + " reason=" + c.reason + " pending=false";
        pass();

        // The report is logged before the pass acts on it, so it comes first whatever follows.
        EXPECT_EQ(logged().front(), remoteChanged);
        // The two excluded effects apply a lease again within the same pass, so by now they have
        // an active session again. The others must have let go of theirs.
        if (c.effect != Effect::cleared && c.effect != Effect::reEnables) {
            EXPECT_FALSE(coordinator->activeID());
        }
        switch (c.effect) {
            // The daemon's reason becomes the controller's stop reason. As the daemon has already
            // released the lease and owes nothing, no stop is sent to it.
            case Effect::stopsSession:
                EXPECT_FALSE(controller->session());
                EXPECT_EQ(controller->lastStopReason()->toString(), c.reason);
                EXPECT_EQ(notices.size(), 1u);
                EXPECT_EQ(client->log(), Strings{"status"});
                EXPECT_EQ(coordinator->state(), State::idle);
                EXPECT_FALSE(coordinator->problem());
                break;
            // The outside change costs one attempt from the budget, and the successful apply then
            // clears the mark of the change but not the attempt.
            case Effect::reEnables:
                EXPECT_TRUE(controller->session());
                EXPECT_EQ(client->log(), (Strings{"status", "apply " + current}));
                EXPECT_EQ(coordinator->state(), State::active);
                EXPECT_EQ(coordinator->autoRecoveryAttempts().size(), 1u);
                EXPECT_FALSE(coordinator->externalSettingChanged()) << "cleared by the apply";
                break;
            case Effect::unreadable:
                // The first read brings the report, and the second belongs to the check for
                // whether the daemon can read the setting again. The lease is not applied yet,
                // since recovery has to wait.
                EXPECT_EQ(client->log(), (Strings{"status", "status"})) << "read again in the same pass";
                EXPECT_EQ(coordinator->state(), State::failed);
                EXPECT_EQ(coordinator->problem(), text(LidWakeStatusKind::sleepSettingUnreadable));
                EXPECT_EQ(coordinator->failedID(), Uuid::parse(local));
                EXPECT_TRUE(coordinator->sleepReadingUnavailable());
                EXPECT_FALSE(coordinator->possibleID());
                break;
            // The session goes on without its lease and is marked as failed, which keeps it from
            // being applied again.
            case Effect::stoppedText:
                EXPECT_TRUE(controller->session());
                EXPECT_EQ(client->log(), Strings{"status"});
                EXPECT_EQ(coordinator->state(), State::failed);
                EXPECT_EQ(coordinator->problem(), text(LidWakeStatusKind::stopped));
                EXPECT_EQ(coordinator->failedID(), Uuid::parse(local));
                EXPECT_FALSE(coordinator->externalSettingChanged());
                break;
            // Nothing in the report speaks against the wanted session, so no failure and no notice
            // may remain, only a new apply.
            case Effect::cleared:
                EXPECT_TRUE(controller->session());
                EXPECT_TRUE(notices.empty());
                EXPECT_EQ(client->log(), (Strings{"status", "apply " + current}))
                    << "the lease is applied again in the same pass";
                EXPECT_EQ(coordinator->state(), State::active);
                EXPECT_FALSE(coordinator->problem());
                EXPECT_FALSE(coordinator->failedID());
                break;
        }
    }
}

TEST_F(LidWakeCoordinatorSyncTest, AnOwedRestoreAfterTheDaemonsStopKeepsThePossibleSessionForTheNextStop) {
    holdLease();
    const std::string local = sessionText();
    // The last argument leaves the daemon's restore pending. The expiry ends the user's session,
    // but the lease is not settled yet.
    client->daemon = stoppedBy(local, "expired", "", true);
    pass();
    EXPECT_EQ(controller->lastStopReason(), StopReason::expired);
    // The session remains as the possible one after the active one is cleared, and that gives the
    // stop its name. The log says activeSession=false because the expiry had ended the session
    // first.
    EXPECT_EQ(client->log(), (Strings{"status", "stop " + local}));
    EXPECT_EQ(logged().back(), stopLine("inactiveOrFailedSession", local, true, false));
    EXPECT_EQ(coordinator->state(), State::idle);
    EXPECT_FALSE(coordinator->cleanupPending());
    EXPECT_FALSE(coordinator->possibleID());
}

// Recovery needs two things: a daemon that holds and owes nothing, and 30 s since the report. The
// steps below meet the first long before the second.
TEST_F(LidWakeCoordinatorSyncTest,
       AnUnreadableSleepSettingIsRecoveredNoSoonerThan30SecondsOnceTheDaemonIsIdle) {
    holdLease();
    const std::string local = sessionText();
    client->daemon = stoppedBy(local, "sleepSettingUnavailable", "", true);
    pass();
    EXPECT_EQ(client->log(), (Strings{"status", "status"}));
    EXPECT_TRUE(coordinator->cleanupPending()) << "the daemon still owes its restore";
    // While the restore is owed the session has to stay on record, or the stop that may still be
    // needed would have no name to send.
    EXPECT_EQ(coordinator->possibleID(), sessionID());

    // The daemon restores the setting; recovery waits for 30 s after the report all the same.
    client->daemon.cleanupPending = false;
    for (double at : {10.0, 29.0}) {
        SCOPED_TRACE(at);
        client->requests.clear();
        // The first round advances 10 s and the second 29 - 10 = 19 s, so the passes run 10 s and
        // 29 s after the report. The single second added after the loop reaches 30.
        clock.advance(at - (at == 10.0 ? 0 : 10.0));
        pass();
        EXPECT_EQ(client->log(), Strings{"status"});
        EXPECT_EQ(coordinator->state(), State::failed);
        // The idle daemon settles the cleanup at the 10 s pass already. The session nevertheless
        // stays failed, since settling and recovering are separate steps.
        EXPECT_FALSE(coordinator->possibleID());
        EXPECT_FALSE(coordinator->cleanupPending());
    }
    client->requests.clear();
    clock.advance(1);
    pass();
    EXPECT_EQ(client->log(), (Strings{"status", "apply " + local}));
    EXPECT_EQ(coordinator->state(), State::active);
    EXPECT_FALSE(coordinator->sleepReadingUnavailable());
    EXPECT_FALSE(coordinator->problem());
}

// A read that fails teaches the coordinator nothing, so it must neither use up an attempt nor move
// the next one nor replace the problem shown. Otherwise a short outage would delay the recovery
// that was due.
TEST_F(LidWakeCoordinatorSyncTest, AFailedStatusReadInTheSleepReadingCheckChangesNothing) {
    holdLease();
    const std::string local = sessionText();
    client->daemon = stoppedBy(local, "sleepSettingUnavailable", "", true);
    pass();
    ASSERT_TRUE(coordinator->sleepReadingUnavailable());
    ASSERT_TRUE(coordinator->cleanupPending());

    // A copy of the coordinator's visible fields and the stored session. The defaulted comparison
    // covers the members listed here, so a field added to the coordinator is checked only once it
    // is added here as well.
    struct Fields {
        State state;
        std::optional<std::string> problem;
        bool cleanupPending;
        bool externalSettingChanged;
        std::optional<Uuid> possibleID, activeID, failedID, autoRecoverySessionID;
        std::optional<std::string> stored;
        std::vector<double> attempts;
        double nextAttempt;
        bool paused, sleepReadingUnavailable, activity;
        bool operator==(const Fields&) const = default;
    };
    const auto fields = [this] {
        const LidWakeCoordinator& c = *coordinator;
        return Fields{c.state(),
                      c.problem(),
                      c.cleanupPending(),
                      c.externalSettingChanged(),
                      c.possibleID(),
                      c.activeID(),
                      c.failedID(),
                      c.autoRecoverySessionID(),
                      storedPossibleSession(),
                      c.autoRecoveryAttempts(),
                      c.nextAutoRecoveryAt(),
                      c.autoRecoveryPaused(),
                      c.sleepReadingUnavailable(),
                      c.holdsActivity()};
    };
    const Fields before = fields();

    // Meanwhile the daemon has restored the setting, and the recovery's 30 s are over: only the read
    // of the daemon's status stands between the session and its lease, and it fails.
    clock.advance(31);
    client->daemon.cleanupPending = false;
    // Scripted for one read, so the pass after it gets the daemon's real status and can apply.
    client->script(Kind::status, Answer::fails("connectionTimedOut"));
    client->requests.clear();
    sink->clear();
    pass();
    EXPECT_EQ(client->log(), Strings{"status"});
    EXPECT_TRUE(fields() == before) << "every field as it was";
    EXPECT_TRUE(logged().empty()) << "the failure is not logged";

    client->requests.clear();
    pass();
    EXPECT_EQ(client->log(), (Strings{"status", "apply " + local}))
        << "the next pass reads again and goes on";
    EXPECT_EQ(coordinator->state(), State::active);
    EXPECT_FALSE(coordinator->sleepReadingUnavailable());
}

// Follows one session through an attempt, a refusal and the wait, up to the recovery that nobody
// asked for by hand.
TEST_F(LidWakeCoordinatorSyncTest, AnOutsideChangeRefusedByTheBudgetIsReEnabledByALaterPass) {
    holdLease();
    const std::string local = sessionText();
    // Kept as the origin of the times below, because the 30 s count from the attempt and not from
    // the refused change.
    const double firstAttempt = clock.continuousNow();
    client->daemon = stoppedBy(local, "settingChanged");
    pass();
    ASSERT_EQ(client->log(), (Strings{"status", "apply " + local}))
        << "the first change is re-enabled at once";
    ASSERT_EQ(coordinator->state(), State::active);

    // A second change 10 s later comes too soon after that attempt: refused, the session failed.
    clock.advance(10);
    client->daemon = stoppedBy(local, "settingChanged");
    client->requests.clear();
    pass();
    EXPECT_EQ(client->log(), Strings{"status"});
    EXPECT_EQ(coordinator->state(), State::failed);
    EXPECT_EQ(coordinator->problem(), text(LidWakeStatusKind::changedByAnotherApp));
    EXPECT_EQ(coordinator->failedID(), sessionID());
    EXPECT_TRUE(coordinator->externalSettingChanged());
    // The refused change is not counted. The budget still has two attempts left for later.
    EXPECT_EQ(coordinator->autoRecoveryAttempts().size(), 1u);

    // Passes before the 30 s are over ask nothing and change nothing.
    for (const double since : {20.0, 29.0}) {
        SCOPED_TRACE(since);
        // Advances to an absolute time after the first attempt: from 10 s to 20 s, then to 29 s.
        clock.advance(firstAttempt + since - clock.continuousNow());
        client->requests.clear();
        pass();
        // Unlike an unreadable setting, this failure needs no answer from the daemon before the
        // time is up, so there is not even a status read.
        EXPECT_TRUE(client->requests.empty());
        EXPECT_EQ(coordinator->state(), State::failed);
        EXPECT_EQ(coordinator->problem(), text(LidWakeStatusKind::changedByAnotherApp));
        EXPECT_EQ(coordinator->autoRecoveryAttempts().size(), 1u);
    }

    // The first pass 30 s after the attempt re-enables, and applies in the same pass.
    clock.advance(firstAttempt + 30 - clock.continuousNow());
    // The apply takes 1 s, which leaves time to see the enabling state and its text before the
    // lease is confirmed.
    client->script(Kind::apply, Answer::succeeds(1));
    client->requests.clear();
    sink->clear();
    pass();
    EXPECT_EQ(client->log(), Strings{"apply " + local});
    EXPECT_EQ(logged().front(), "Scheduling automatic lid recovery attempt 2/3");
    EXPECT_EQ(coordinator->state(), State::enabling);
    EXPECT_EQ(coordinator->problem(), text(LidWakeStatusKind::reEnabling));
    EXPECT_FALSE(coordinator->failedID());
    executor.advance(1);
    EXPECT_EQ(coordinator->state(), State::active);
    EXPECT_FALSE(coordinator->problem());
    EXPECT_FALSE(coordinator->externalSettingChanged());

    // Kept from then on: the passes that follow find the daemon holding it and renew it.
    client->requests.clear();
    sink->clear();
    // Seven steps of 5 s make 35 s from the confirmed apply. Each pass reads the status, and only
    // the one at 30 s finds the renewal due.
    for (int beat = 0; beat < 7; ++beat) {
        clock.advance(5);
        pass();
    }
    EXPECT_EQ(client->requestsOf(Kind::status).size(), 7u);
    EXPECT_EQ(client->requestsOf(Kind::apply).size(), 1u);
    EXPECT_EQ(logged(), Strings{applyLine(local, local)});
    EXPECT_EQ(coordinator->state(), State::active);
    EXPECT_EQ(coordinator->autoRecoveryAttempts().size(), 2u);
}

// Uses three sessions in a row, each starting while the one before has something to leave behind:
// a used attempt, or a paused recovery with the sleep-reading flag set.
TEST_F(LidWakeCoordinatorSyncTest, TheRecoveryBudgetAndTheSleepReadingFlagFollowTheWantedSession) {
    holdLease();
    const Uuid first = sessionID();
    // The first session's outside changes: re-enabled once, then refused 5 s later.
    client->daemon = stoppedBy(sessionText(), "settingChanged");
    pass();
    clock.advance(5);
    client->daemon = stoppedBy(sessionText(), "settingChanged");
    pass();
    ASSERT_EQ(coordinator->state(), State::failed);
    // Copies to compare with after another pass. A pass that reset the budget for the same session
    // would allow recovery more often than the limits do.
    const std::vector<double> attempts = coordinator->autoRecoveryAttempts();
    const double nextAttempt = coordinator->nextAutoRecoveryAt();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(coordinator->autoRecoverySessionID(), first);

    // Another pass for the same session leaves the budget alone.
    clock.advance(5);
    pass();
    EXPECT_EQ(coordinator->autoRecoveryAttempts(), attempts);
    EXPECT_EQ(coordinator->nextAutoRecoveryAt(), nextAttempt);

    // A new session starts with a budget of its own: its first outside change, well within 30 s of
    // the first session's attempt, is re-enabled at once.
    startSession(AwakeDuration::twoHours);
    client->requests.clear();
    pass();
    // No status read and no stop precede this apply, because the failed first session left nothing
    // active or pending.
    EXPECT_EQ(client->log(), Strings{"apply " + sessionText()});
    EXPECT_EQ(coordinator->autoRecoverySessionID(), sessionID());
    EXPECT_TRUE(coordinator->autoRecoveryAttempts().empty());
    // Zero stands for no waiting time: the new session's first attempt is allowed at once.
    EXPECT_EQ(coordinator->nextAutoRecoveryAt(), 0);
    clock.advance(1);
    client->daemon = stoppedBy(sessionText(), "settingChanged");
    client->requests.clear();
    pass();
    EXPECT_EQ(client->log(), (Strings{"status", "apply " + sessionText()}));
    EXPECT_EQ(coordinator->state(), State::active);

    // The daemon cannot read the sleep setting for this session, and recovery is paused for it.
    clock.advance(1);
    client->daemon = stoppedBy(sessionText(), "sleepSettingUnavailable");
    pass();
    ASSERT_TRUE(coordinator->sleepReadingUnavailable());
    // Four changes spaced 30 s apart are never too soon, but they are more than three attempts
    // within 300 s, so recovery is paused by the last one at the latest.
    for (int change = 0; change < 4; ++change) {
        clock.advance(30);
        coordinator->handleExternalSettingChange(sessionID());
    }
    ASSERT_TRUE(coordinator->autoRecoveryPaused());

    // A third session: flag and budget are cleared before anything else, so its pass reads no status
    // for the sleep-reading check and applies at once.
    startSession(AwakeDuration::fourHours);
    client->requests.clear();
    pass();
    EXPECT_EQ(client->log(), Strings{"apply " + sessionText()});
    EXPECT_FALSE(coordinator->sleepReadingUnavailable());
    EXPECT_FALSE(coordinator->autoRecoveryPaused());
    EXPECT_TRUE(coordinator->autoRecoveryAttempts().empty());
    EXPECT_EQ(coordinator->autoRecoverySessionID(), sessionID());

    // No lease wanted: the budget belongs to no session.
    coordinator->handleExternalSettingChange(sessionID());
    controller->stop(StopReason::user);
    pass();
    EXPECT_FALSE(coordinator->autoRecoverySessionID());
    EXPECT_TRUE(coordinator->autoRecoveryAttempts().empty());
    EXPECT_EQ(coordinator->nextAutoRecoveryAt(), 0);
    EXPECT_EQ(coordinator->state(), State::idle);
}

// A single lost answer leaves it open whether the lease still stands. It is kept on record as
// unconfirmed, and then renewed from the ground up rather than trusted.
TEST_F(LidWakeCoordinatorSyncTest, AFailedStatusReadWhileALeaseIsHeldIsUnconfirmedAndTheNextPassReplacesIt) {
    holdLease();
    client->script(Kind::status, Answer::fails("connectionTimedOut"));
    pass();
    EXPECT_EQ(coordinator->state(), State::failed);
    EXPECT_EQ(coordinator->problem(), text(LidWakeStatusKind::unconfirmed));
    EXPECT_TRUE(coordinator->cleanupPending());
    EXPECT_EQ(coordinator->activeID(), sessionID()) << "kept, so the next pass checks again";
    EXPECT_TRUE(logged().empty()) << "a status-read failure is not logged";

    client->requests.clear();
    pass();
    // The daemon still reports the lease as held, yet the pending cleanup demands a stop before
    // the apply. The apply therefore logs no session to replace.
    EXPECT_EQ(client->log(), (Strings{"status", "stop " + sessionText(), "apply " + sessionText()}));
    EXPECT_EQ(logged(),
              (Strings{stopLine("replaceOrCleanupLease", sessionText()), applyLine(sessionText())}));
    EXPECT_EQ(coordinator->state(), State::active);
    EXPECT_FALSE(coordinator->cleanupPending());
    EXPECT_FALSE(coordinator->problem());
}

// Takes the answer by value, so the coroutine frame has its own copy and does not depend on the
// lambda that called it.
runtime::Task<bool> showsNothingToRestore(bool nothing) {
    co_return nothing;
}

// The co_return is never reached, but it makes the function a coroutine. Without it the exception
// would leave the call itself instead of reaching whoever awaits the task.
runtime::Task<bool> unreadableMasks() {
    throw std::runtime_error("systemd did not answer");
    co_return false;
}

TEST_F(LidWakeCoordinatorSyncTest,
       AnUnconfirmedRestoreCountsAsDoneOnlyWhereTheMachineShowsNothingLeftToRestore) {
    struct Case {
        const char* name;
        // Says whether the machine itself shows nothing left to restore. With nullptr there is no
        // such reading, and only the daemon's own confirmation counts.
        LidWakeCoordinator::ReadNothingToRestore reader;
        bool done;
    };
    const std::vector<Case> cases = {
        {"only the daemon can say", nullptr, false},
        {"a target still masked", [] { return showsNothingToRestore(false); }, false},
        {"the masks unreadable", [] { return unreadableMasks(); }, false},
        {"nothing masked", [] { return showsNothingToRestore(true); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client = std::make_shared<testing::ScriptedLidPowerClient>();
        controller->stop(StopReason::user);
        // Set before holdLease, so that the reader is in place by the time the lease is held and
        // needs ending.
        readNothingToRestore = c.reader;
        holdLease();
        const std::string local = sessionText();

        // The daemon is gone with its service, which the setup has not looked at since.
        for (const Kind kind : {Kind::status, Kind::apply, Kind::stop})
            client->always(kind, Answer::fails("connectionUnavailable"));
        // Changed behind the setup's back: until it looks again it takes the service for ready, so
        // the pass still tries to reach the daemon.
        service->forcedStatus = platform::ServiceStatus::requiresApproval;
        pass();
        // The lease counts as ended only after a reading that succeeds and finds nothing. A
        // missing reader, a remaining mask and a failed reading all leave the cleanup pending.
        if (c.done) {
            EXPECT_EQ(setup->state(), LidWakeSetup::State::needsApproval) << "the setup looks again at once";
            EXPECT_EQ(coordinator->state(), State::idle);
            EXPECT_FALSE(coordinator->problem());
        } else {
            EXPECT_EQ(coordinator->state(), State::failed);
            EXPECT_EQ(coordinator->problem(), text(LidWakeStatusKind::unconfirmed));
            EXPECT_EQ(coordinator->activeID(), sessionID());
            // Once the setup has noticed the missing approval, the passes try to end the lease
            // instead of keeping it, which changes the text from unconfirmed to the failed
            // restore. Two passes show that the unanswered request is logged a single time.
            refreshSetup();
            pass();
            pass();
            EXPECT_EQ(coordinator->state(), State::failed);
            EXPECT_EQ(coordinator->problem(), kRestoreFailed);
            EXPECT_EQ(logged(), Strings{stopLine("inactiveOrFailedSession", local)})
                << "a stop request that goes unanswered again is logged once";
        }
        EXPECT_EQ(coordinator->cleanupPending(), !c.done);
        // The stored session shares the fate of the cleanup: as long as the restore is in doubt, a
        // later start must still be able to find it.
        EXPECT_EQ(storedPossibleSession().has_value(), !c.done);
        if (c.done) {
            EXPECT_EQ(logged(), Strings{"Lid helper did not confirm the restore for session=" + local +
                                        ", but nothing is left to restore; the lease counts as ended"});
            pass();
            EXPECT_EQ(logged().size(), 1u) << "a further pass has nothing to say";
        }
        // Where the lease already counts as ended, quitting succeeds although the daemon stays
        // unreachable. In the other cases the stop fails again and the answer is false.
        EXPECT_EQ(run(coordinator->prepareToExit()), c.done) << "quitting confirms the cleanup";

        client->clearScripts();
        sink->clear();
    }
}

TEST_F(LidWakeCoordinatorSyncTest,
       NothingMaskedCountsAsRestoredOnlyOnceNoChangeTheDaemonWasAskedForCanStillCome) {
    // The machine shows nothing to restore; a mask the daemon was asked for may still be made, for as
    // long as such a change may take.
    readNothingToRestore = [] { return showsNothingToRestore(true); };
    // The time for which a change asked of the daemon may still take effect. A reading that finds
    // nothing proves little before it has passed.
    lateChangeSeconds = 30;
    // Lets the named kinds of request fail for good. The kinds that are left out keep answering,
    // so the first case still gets past its status read.
    const auto unavailable = [this](std::vector<Kind> kinds) {
        for (const Kind kind : kinds)
            client->always(kind, Answer::fails("connectionUnavailable"));
    };
    struct Case {
        const char* name;
        std::function<void()> begin;
    };
    const std::vector<Case> cases = {
        {"an apply the daemon did not confirm",
         [&] {
             unavailable({Kind::apply, Kind::stop});
             wantLease();
         }},
        {"a start that found a session the daemon may hold",
         [&] {
             // The stored session gives no hint of when the daemon was last asked for a change, so
             // the full waiting time runs here as well.
             defaults.set(platform::PropertyValue(Uuid::random().toString()),
                          LidWakeCoordinator::kPossibleSessionKey);
             unavailable({Kind::status, Kind::apply, Kind::stop});
             setRequested(true);
             makeServiceReady();
             make();
         }},
    };
    // Looks for the sentence by which the log records that the machine's reading was accepted in
    // place of the daemon's confirmation.
    const auto countedAsEnded = [this] {
        const Strings lines = logged();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("nothing is left to restore; the lease counts as ended") != std::string::npos;
        });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client = std::make_shared<testing::ScriptedLidPowerClient>();
        c.begin();
        pass();
        EXPECT_TRUE(coordinator->cleanupPending());
        EXPECT_EQ(coordinator->state(), State::failed);

        // The two advances make 29 s and then 30 s after the failed pass, which puts the limit
        // between them: at 29 s the reading does not count yet, at exactly 30 s it does.
        executor.advance(lateChangeSeconds - 1);
        pass();
        EXPECT_TRUE(coordinator->cleanupPending()) << "counted as restored while a mask may still come";
        EXPECT_TRUE(storedPossibleSession());
        EXPECT_FALSE(countedAsEnded());

        executor.advance(1);
        pass();
        EXPECT_FALSE(coordinator->cleanupPending());
        EXPECT_FALSE(storedPossibleSession());
        EXPECT_TRUE(countedAsEnded());
        EXPECT_EQ(run(coordinator->prepareToExit()), true) << "quitting needs nothing more of the daemon";

        // The second case starts no session of its own, so there may be nothing to stop.
        if (controller->phase() == AwakePhase::active)
            controller->stop(StopReason::user);
        // Gives up the coordinator before the next case stores a session and makes its own, so
        // that the old one cannot act on the shared preferences.
        coordinator.reset();
        executor.runUntilIdle();
        sink->clear();
    }
}

// MARK: Apply, renew and stop

TEST_F(LidWakeCoordinatorSyncTest, AFirstApplyBeginsTheActivityAndPersistsTheSessionBeforeTheDaemonIsAsked) {
    wantLease();
    // The answer takes 3 s. What is checked before that time has passed must have been done before
    // the daemon replied.
    client->script(Kind::apply, Answer::succeeds(3));
    pass();
    EXPECT_EQ(coordinator->state(), State::enabling);
    EXPECT_EQ(storedPossibleSession(), sessionText());
    EXPECT_TRUE(coordinator->holdsActivity());
    EXPECT_EQ(activities->activeCount(), 1u);
    EXPECT_EQ(logged(), Strings{applyLine(sessionText())});
    const LidLease sent = *client->requestsOf(Kind::apply).at(0).lease;
    // The deadline is given on the daemon's clock: the present time plus the offset between the
    // clocks plus the 3600 s of the session.
    EXPECT_EQ(sent.continuousDeadline, clock.continuousNow() + kUptimeOffset + 3600);

    executor.advance(3);
    EXPECT_EQ(coordinator->state(), State::active);
    EXPECT_EQ(coordinator->lastLease(), sent);
    // The renewal time is that of the answer, 3 s after the request, so the next 30 s are counted
    // from the confirmation.
    EXPECT_EQ(coordinator->lastRenewal(), clock.continuousNow());
    EXPECT_FALSE(coordinator->problem());
    EXPECT_EQ(logged(), Strings{applyLine(sessionText())}) << "a successful apply logs nothing more";
}

TEST_F(LidWakeCoordinatorSyncTest, AHeldLeaseIsRenewedOnceItsLastRenewalIs30SecondsOld) {
    holdLease();
    const LidLease held = *coordinator->lastLease();
    // 29 s after the last renewal the pass merely checks the lease. One second later the age is
    // exactly 30 s, which already counts as due.
    clock.advance(29);
    pass();
    EXPECT_EQ(client->log(), Strings{"status"});

    client->requests.clear();
    clock.advance(1);
    pass();
    EXPECT_EQ(client->log(), (Strings{"status", "apply " + sessionText()}));
    EXPECT_EQ(logged(), Strings{applyLine(sessionText(), sessionText())});
    // A renewal does not push the deadline out. Otherwise a session could outlast the time for
    // which it was started.
    EXPECT_EQ(client->requestsOf(Kind::apply).at(0).lease, held) << "the same terms, the same deadline";
    EXPECT_EQ(coordinator->state(), State::active);
    EXPECT_EQ(activities->activeCount(), 1u) << "the activity is kept, not begun again";
}

TEST_F(LidWakeCoordinatorSyncTest, AChangedProtectionPreferenceRenewsAtOnce) {
    holdLease();
    // After 1 s no renewal is due by age, so the apply below can come only from the changed terms
    // of the lease.
    clock.advance(1);
    preferences->setStopOnThermalPressure(!preferences->stopOnThermalPressure());
    pass();
    ASSERT_EQ(client->log(), (Strings{"status", "apply " + sessionText()}));
    EXPECT_EQ(client->requestsOf(Kind::apply).at(0).lease->thermalProtection,
              preferences->stopOnThermalPressure());
}

TEST_F(LidWakeCoordinatorSyncTest, ASecondSessionReplacesTheFirstOnesLease) {
    holdLease();
    const std::string first = sessionText();
    startSession(AwakeDuration::twoHours);
    // The apply is left without an answer, which holds the coordinator in the enabling state for
    // the last check.
    client->script(Kind::apply, Answer::never());
    pass();
    // The old lease is stopped under its own name before the new one is asked for, so the daemon
    // never has to hold two.
    EXPECT_EQ(client->log(), (Strings{"status", "stop " + first, "apply " + sessionText()}));
    EXPECT_EQ(logged(), (Strings{stopLine("replaceOrCleanupLease", first), applyLine(sessionText())}));
    EXPECT_EQ(coordinator->state(), State::enabling);
}

TEST_F(LidWakeCoordinatorSyncTest, AFailedApplyIsStoppedAndNotTriedAgainExceptAfterAnExpiredRenewal) {
    // After a failed apply a session is normally left alone, so that a lasting refusal does not
    // turn into an endless series of requests. Only an expired lease is worth another try at once.
    enum class Then { staysFailed, appliesAgain };
    struct Case {
        const char* reply;
        bool renewal;
        bool sleepReadingUnavailable;
        std::optional<std::string> problem;  // none: the start-failed text
        Then then;
    };
    // "leaseExpired" says that the lease itself has run out, which a fresh one cures. The other
    // replies would probably come back unchanged, so they end in a failure that shows their text
    // or, after an unreadable setting, the text for that.
    const std::vector<Case> cases = {
        {"externalOwner", false, false, kExternalOwner, Then::staysFailed},
        {"externalOwner", true, false, kExternalOwner, Then::staysFailed},
        {"busy", false, false, std::nullopt, Then::staysFailed},
        {"connectionTimedOut", true, false, std::nullopt, Then::staysFailed},
        {"leaseExpired", true, false, std::nullopt, Then::appliesAgain},
        {"externalOwner", false, true, std::nullopt, Then::staysFailed},
        {"busy", false, true, std::nullopt, Then::staysFailed},
        {"leaseExpired", false, true, std::nullopt, Then::appliesAgain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reply) + (c.renewal ? ", renewal" : ", first apply") +
                     (c.sleepReadingUnavailable ? ", sleep reading unavailable" : ""));
        defaults.removeObject(LidWakeCoordinator::kPossibleSessionKey);
        client = std::make_shared<testing::ScriptedLidPowerClient>();
        controller->stop(StopReason::user);
        holdLease();
        const std::string local = sessionText();
        if (c.sleepReadingUnavailable) {
            client->daemon = stoppedBy(local, "sleepSettingUnavailable");
            pass();
            ASSERT_TRUE(coordinator->sleepReadingUnavailable());
        }
        // For a held lease 30 s make the renewal due, and after an unreadable setting they are the
        // time recovery has to wait. Either way the next pass gets as far as an apply.
        clock.advance(30);
        client->requests.clear();
        sink->clear();
        // One failure is scripted, so a second apply within the same pass succeeds.
        client->script(Kind::apply, Answer::fails(c.reply));
        pass();

        const Strings errors = loggedAt(platform::LogLevel::error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "Apply failed: LidPowerClientError(reason: \"" + std::string(c.reply) + "\")");
        // The unreadable setting is the cause behind the failure, so its text takes precedence
        // over the one for the daemon's reply.
        const std::string problem = c.sleepReadingUnavailable
                                        ? text(LidWakeStatusKind::sleepSettingUnreadable)
                                        : c.problem.value_or(text(LidWakeStatusKind::startFailed));
        const auto applies = client->requestsOf(Kind::apply).size();
        if (c.then == Then::appliesAgain) {
            EXPECT_EQ(applies, 2u) << "a fresh lease at once";
            EXPECT_EQ(client->requestsOf(Kind::stop).at(0).session, local);
            EXPECT_EQ(coordinator->state(), State::active);
            EXPECT_FALSE(coordinator->failedID());
            // The stop in between ended the expired lease, so the second apply says that it
            // replaces none.
            EXPECT_EQ(logged().back(), applyLine(local));
            continue;
        }
        EXPECT_EQ(applies, 1u);
        EXPECT_EQ(client->log().back(), "stop " + local);
        EXPECT_EQ(coordinator->state(), State::failed);
        EXPECT_EQ(coordinator->problem(), problem);
        EXPECT_EQ(coordinator->failedID(), sessionID());
        // The stop after the failed apply succeeded, so nothing remains to be cleaned up. What
        // remains is the failed session, which blocks further applies.
        EXPECT_FALSE(coordinator->activeID());
        EXPECT_FALSE(coordinator->lastLease());
        EXPECT_FALSE(coordinator->possibleID());
        EXPECT_FALSE(coordinator->cleanupPending());
        EXPECT_FALSE(coordinator->holdsActivity());

        clock.advance(60);
        client->requests.clear();
        pass();
        if (c.sleepReadingUnavailable) {
            // While the daemon could not read the setting, the session is tried again under the
            // automatic-recovery budget once the daemon reports itself idle.
            EXPECT_EQ(client->log(), (Strings{"status", "apply " + local}));
            EXPECT_EQ(coordinator->state(), State::active);
            continue;
        }
        // Not tried again for that session until something clears the failure.
        EXPECT_TRUE(client->requestsOf(Kind::apply).empty());
        EXPECT_EQ(coordinator->problem(), problem);
        // A retry clears the failed session, and the same lease is then asked for again.
        coordinator->retry();
        executor.runUntilIdle();
        EXPECT_EQ(client->requestsOf(Kind::apply).size(), 1u) << "applied again after a retry";
    }
}

TEST_F(LidWakeCoordinatorSyncTest, WhenTheStopAfterAFailedApplyFailsTheNextPassEndsTheLease) {
    wantLease();
    // Both the apply and the stop meant to tidy up after it fail, so the daemon may hold a lease
    // that was never confirmed.
    client->script(Kind::apply, Answer::fails("verificationFailed"));
    client->script(Kind::stop, Answer::fails("cleanupFailed"));
    pass();
    EXPECT_EQ(client->log(), (Strings{"status", "apply " + sessionText(), "stop " + sessionText()}));
    EXPECT_EQ(coordinator->state(), State::failed);
    EXPECT_TRUE(coordinator->cleanupPending());
    EXPECT_EQ(coordinator->possibleID(), sessionID());
    // The activity is kept together with the possible session for as long as the daemon may still
    // hold the lease.
    EXPECT_TRUE(coordinator->holdsActivity());
    EXPECT_EQ(loggedAt(platform::LogLevel::error).size(), 1u) << "the failed stop is not logged";

    client->requests.clear();
    sink->clear();
    pass();
    // No apply follows the stop. The cleanup is settled, but the failed session stays marked and
    // is not tried again by itself.
    EXPECT_EQ(client->log(), Strings{"stop " + sessionText()});
    EXPECT_EQ(logged(), Strings{stopLine("inactiveOrFailedSession", sessionText())});
    EXPECT_EQ(coordinator->state(), State::failed) << "the failed session is still wanted";
    // With the restore done, the problem shown is again the one that made the apply fail.
    EXPECT_EQ(coordinator->problem(), text(LidWakeStatusKind::startFailed));
    EXPECT_FALSE(coordinator->cleanupPending());
    EXPECT_FALSE(coordinator->possibleID());
    EXPECT_EQ(coordinator->failedID(), sessionID());
}

TEST_F(LidWakeCoordinatorSyncTest, TheSessionsEndStopsTheLeaseAndReturnsToIdle) {
    holdLease();
    const std::string local = sessionText();
    // The stop takes 2 s, which makes the cleaning state visible and shows that the activity has
    // ended before the daemon answers.
    client->script(Kind::stop, Answer::succeeds(2));
    controller->stop(StopReason::user);
    pass();
    EXPECT_EQ(coordinator->state(), State::cleaning);
    EXPECT_FALSE(coordinator->holdsActivity()) << "no session runs: the activity ends at once";

    executor.advance(2);
    EXPECT_EQ(client->log(), Strings{"stop " + local});
    // The setting is still on, but the session is over by the time of the stop, hence true and
    // then false.
    EXPECT_EQ(logged(), Strings{stopLine("inactiveOrFailedSession", local, true, false)});
    EXPECT_EQ(coordinator->state(), State::idle);
    EXPECT_FALSE(coordinator->problem());
    EXPECT_FALSE(coordinator->possibleID());
    EXPECT_FALSE(storedPossibleSession());
    EXPECT_FALSE(coordinator->failedID());
    EXPECT_FALSE(coordinator->activeID());
    EXPECT_EQ(activities->activeCount(), 0u);

    client->requests.clear();
    // After a confirmed stop no claim is left, so a further pass has no reason to disturb the
    // daemon.
    pass();
    EXPECT_TRUE(client->requests.empty()) << "nothing wanted, nothing owned: nothing sent";
}

TEST_F(LidWakeCoordinatorSyncTest, AFailedLeaseEndStopIsSentAgainByTheNextPass) {
    holdLease();
    const std::string local = sessionText();
    // Turns the setting off while the session goes on, so the line says requested=false with an
    // active session.
    setRequested(false);
    client->script(Kind::stop, Answer::fails("connectionUnavailable"));
    pass();
    EXPECT_EQ(coordinator->state(), State::failed);
    EXPECT_TRUE(coordinator->cleanupPending());
    EXPECT_EQ(coordinator->problem(), kRestoreFailed);
    EXPECT_EQ(logged(), Strings{stopLine("inactiveOrFailedSession", local, false)})
        << "the failure is not logged";

    client->requests.clear();
    pass();
    // The repeated stop goes out directly, without reading the status first, and its success
    // clears the failure.
    EXPECT_EQ(client->log(), Strings{"stop " + local});
    EXPECT_EQ(coordinator->state(), State::idle);
    EXPECT_FALSE(coordinator->cleanupPending());
}

// The new lease has to wait until the old one is known to have ended. In contrast to a failed stop
// at the end of a lease, this failure is logged, as it keeps a wanted lease from starting.
TEST_F(LidWakeCoordinatorSyncTest, AFailedReplacementStopIsLoggedAndNothingIsApplied) {
    holdLease();
    const std::string first = sessionText();
    startSession(AwakeDuration::twoHours);
    client->script(Kind::stop, Answer::fails("busy"));
    pass();
    EXPECT_EQ(client->log(), (Strings{"status", "stop " + first}));
    EXPECT_EQ(coordinator->state(), State::failed);
    EXPECT_TRUE(coordinator->cleanupPending());
    EXPECT_EQ(coordinator->problem(), kRestoreFailed);
    EXPECT_EQ(loggedAt(platform::LogLevel::error),
              Strings{"Pre-apply cleanup failed: LidPowerClientError(reason: \"busy\")"});
}

TEST_F(LidWakeCoordinatorSyncTest, TheWantedSessionChangingDuringAnApplyStartsAnotherPassAtOnce) {
    wantLease();
    const std::string first = sessionText();
    // The apply stays open for 10 s, which gives the test time to change the session while the
    // pass is waiting for it.
    client->script(Kind::apply, Answer::succeeds(10));
    pass();
    startSession(AwakeDuration::twoHours);
    executor.runUntilIdle();
    EXPECT_EQ(client->requestsOf(Kind::apply).size(), 1u) << "no pass beside the running one";

    executor.advance(10);
    // The running pass finishes for the first session. As the wanted session has changed, another
    // pass follows without a new request to sync: it reads the status, stops the first lease and
    // applies the second.
    EXPECT_EQ(client->log(),
              (Strings{"status", "apply " + first, "status", "stop " + first, "apply " + sessionText()}));
    EXPECT_EQ(coordinator->activeID(), sessionID());
    EXPECT_FALSE(coordinator->workerRunning());
}

TEST_F(LidWakeCoordinatorSyncTest, NothingWantedAndNothingOwnedSendsNothing) {
    setRequested(true);
    makeServiceReady();
    make();
    pass();
    EXPECT_EQ(client->log(), Strings{"status"}) << "only the first reconciliation";
    // Twelve passes over 12 * 5 = 60 s, long enough for a renewal to fall due if the coordinator
    // wrongly thought that it held a lease.
    for (int i = 0; i < 12; ++i) {
        clock.advance(5);
        pass();
    }
    EXPECT_EQ(client->log(), Strings{"status"});
    EXPECT_EQ(coordinator->state(), State::idle);
    EXPECT_TRUE(logged().empty());
}

TEST_F(LidWakeCoordinatorSyncTest, NoPassRunsWhileTheServiceIsManagedOrTheSetupIsBusy) {
    holdLease();
    // Makes the renewal due, so a pass that was let through would certainly send something.
    clock.advance(30);
    coordinator->setManagingService(true);
    pass();
    // The setup becomes busy before the management flag is released. There is no moment without a
    // block, and the second pass is held back by the setup alone.
    holdOperation();
    coordinator->setManagingService(false);
    pass();
    EXPECT_TRUE(client->requests.empty());
    finishOperation();
    pass();
    // The renewal that fell due during the block was not lost: the first free pass makes up for
    // it.
    EXPECT_EQ(client->log(), (Strings{"status", "apply " + sessionText()}));
}

TEST_F(LidWakeCoordinatorSyncTest, ASuspendedSessionEndsTheActivityBeforeItsLeaseIsStopped) {
    holdLease();
    // The stop never gets an answer, so the missing activity below cannot be a result of the
    // daemon's confirmation.
    client->script(Kind::stop, Answer::never());
    controller->systemWillSleep();
    executor.runUntilIdle();
    ASSERT_EQ(controller->phase(), AwakePhase::suspended);
    pass();
    // A suspended session no longer needs the activity, so it ends without waiting for the stop,
    // which is still open in the cleaning state.
    EXPECT_FALSE(coordinator->holdsActivity());
    EXPECT_EQ(coordinator->state(), State::cleaning);
}

}  // namespace
}  // namespace zavrino
