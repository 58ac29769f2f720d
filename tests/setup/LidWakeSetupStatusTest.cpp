/*
 * Checks how the lid-wake setup turns a stored record, the service's status and the answer of its
 * daemon into a state, an issue and an offered recovery action. A test usually writes the record
 * and the requested flag, scripts the fake service, calls launch(), and then drives the setup
 * through refresh(), reconcile() or setRequested(). What is stored has to be in place before
 * launch(), while the fake service can be changed at any point, also in the middle of a running
 * operation. Results are read from the setup itself, from the ordered list of service calls, from
 * the record read back and from the logged errors. Waiting happens in simulated time, moved on by
 * the executor, and tests that run several rows share one fake service, so they clear or reset
 * what a row left behind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "LidWakeSetupTestFixture.hpp"

namespace zavrino::testing {
namespace {

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class LidWakeSetupStatusTest : public LidWakeSetupTestFixture {};

// A stored failure is shown with its own kind and stage, and the service's status then decides
// between needsApproval and unavailable. The action beside it depends on the pending phase:
// registering and verifying offer retry, preparing or no operation at all offers reinstall, and an
// invalid installation offers nothing. Without a stored failure the status comes first, and the
// daemon's answer matters only when that status is enabled.
TEST_F(LidWakeSetupStatusTest, RefreshStatusByStoredFailureStatusAndHealthCheck) {
    // Carries a domain, a number and a message besides its kind and stage, so the comparison with
    // the stored failure at the end of a row has more to preserve than the two enum values.
    const SetupIssue timedOut{SetupIssueKind::timedOut,
                              SetupIssueStage::verifying,
                              "Zavrino.LidHelperConnectionError",
                              2,
                              "The background service did not respond in time.",
                              {}};
    struct Case {
        const char* what;
        std::optional<SetupIssue> failure;
        // When set, the row stores an operation in this phase that targets the current
        // installation; when empty, no operation is stored.
        std::optional<Phase> pending;
        S status;
        // The error a check throws; null lets the check succeed, as in the "healthy" row.
        std::exception_ptr check;
        bool requested;
        State state;
        RecoveryAction action;
        // Empty means that no issue is expected; the stage below is read only when this is set, so
        // the two have to be filled in together.
        std::optional<SetupIssueKind> kind;
        std::optional<SetupIssueStage> stage;
    };
    // The last two rows throw platform errors instead of connection errors to cover their
    // classification: NSCocoaErrorDomain 4102 becomes signatureRejected and offers reinstall,
    // while NSPOSIXErrorDomain 5 becomes unknown and offers retry.
    const Case cases[] = {
        {"stored failure, waiting for approval", timedOut, std::nullopt, S::requiresApproval, nullptr, true,
         State::needsApproval, RecoveryAction::openSettings, SetupIssueKind::timedOut,
         SetupIssueStage::verifying},
        {"stored invalid installation",
         SetupIssue::make(SetupIssueKind::invalidInstallation, SetupIssueStage::preparing), std::nullopt,
         S::enabled, nullptr, true, State::unavailable, RecoveryAction::none,
         SetupIssueKind::invalidInstallation, SetupIssueStage::preparing},
        {"stored failure while registering", timedOut, Phase::registering, S::enabled, nullptr, true,
         State::unavailable, RecoveryAction::retry, SetupIssueKind::timedOut, SetupIssueStage::verifying},
        {"stored failure while verifying", timedOut, Phase::verifying, S::notRegistered, nullptr, true,
         State::unavailable, RecoveryAction::retry, SetupIssueKind::timedOut, SetupIssueStage::verifying},
        {"stored failure while preparing", timedOut, Phase::preparing, S::enabled, nullptr, true,
         State::unavailable, RecoveryAction::reinstall, SetupIssueKind::timedOut, SetupIssueStage::verifying},
        {"stored failure without an operation", timedOut, std::nullopt, S::notRegistered, nullptr, false,
         State::unavailable, RecoveryAction::reinstall, SetupIssueKind::timedOut, SetupIssueStage::verifying},
        {"not registered", std::nullopt, std::nullopt, S::notRegistered, nullptr, true, State::notInstalled,
         RecoveryAction::retry, std::nullopt, std::nullopt},
        {"waiting for approval", std::nullopt, std::nullopt, S::requiresApproval, nullptr, true,
         State::needsApproval, RecoveryAction::openSettings, std::nullopt, std::nullopt},
        {"not found", std::nullopt, std::nullopt, S::notFound, nullptr, true, State::unavailable,
         RecoveryAction::retry, SetupIssueKind::unknown, SetupIssueStage::inspecting},
        {"healthy", std::nullopt, std::nullopt, S::enabled, nullptr, true, State::ready, RecoveryAction::none,
         std::nullopt, std::nullopt},
        {"unreachable", std::nullopt, std::nullopt, S::enabled, connectionError(Kind::unavailable), true,
         State::unavailable, RecoveryAction::retry, SetupIssueKind::unavailable, SetupIssueStage::verifying},
        {"timed out", std::nullopt, std::nullopt, S::enabled, connectionError(Kind::timedOut), true,
         State::unavailable, RecoveryAction::retry, SetupIssueKind::timedOut, SetupIssueStage::verifying},
        // With the feature off nothing is repaired automatically.
        {"incompatible", std::nullopt, std::nullopt, S::enabled, connectionError(Kind::incompatible), false,
         State::unavailable, RecoveryAction::reinstall, SetupIssueKind::incompatible,
         SetupIssueStage::verifying},
        {"signature rejected", std::nullopt, std::nullopt, S::enabled,
         connectionError(Kind::signatureRejected), false, State::unavailable, RecoveryAction::reinstall,
         SetupIssueKind::signatureRejected, SetupIssueStage::verifying},
        {"identity unavailable", std::nullopt, std::nullopt, S::enabled,
         connectionError(Kind::identityUnavailable), false, State::unavailable, RecoveryAction::reinstall,
         SetupIssueKind::identityUnavailable, SetupIssueStage::verifying},
        {"not root", std::nullopt, std::nullopt, S::enabled, connectionError(Kind::invalidIdentity), true,
         State::unavailable, RecoveryAction::none, SetupIssueKind::invalidInstallation,
         SetupIssueStage::verifying},
        {"files missing", std::nullopt, std::nullopt, S::enabled, connectionError(Kind::invalidInstallation),
         true, State::unavailable, RecoveryAction::none, SetupIssueKind::invalidInstallation,
         SetupIssueStage::verifying},
        {"requirement failed", std::nullopt, std::nullopt, S::enabled,
         std::make_exception_ptr(platform::PlatformError("NSCocoaErrorDomain", 4102)), false,
         State::unavailable, RecoveryAction::reinstall, SetupIssueKind::signatureRejected,
         SetupIssueStage::verifying},
        {"another error", std::nullopt, std::nullopt, S::enabled,
         std::make_exception_ptr(platform::PlatformError("NSPOSIXErrorDomain", 5)), true, State::unavailable,
         RecoveryAction::retry, SetupIssueKind::unknown, SetupIssueStage::verifying},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Record record;
        // The current installation counts as already confirmed. With an older stamp here an
        // enabled service would look like one left from before an update, and the refresh could
        // begin a reinstallation instead of just reporting.
        record.lastHealthyStamp = kStamp;
        record.failure = c.failure;
        if (c.pending)
            record.pending = Pending{kStamp, *c.pending, Intent::explicitEnable, Uuid::random()};
        storeRecord(record);
        storeRequested(c.requested);
        service->forcedStatus = c.status;
        // Cleared before launch(), so the counts below would also include a call made by the
        // launch itself.
        service->calls.clear();
        service->laterChecks = c.check;
        launch();

        refresh();

        EXPECT_EQ(setup->state(), c.state);
        EXPECT_EQ(setup->recoveryAction(), c.action);
        // An assertion rather than an expectation, because the lines below dereference the issue;
        // a mismatch ends the whole test, not just this row.
        ASSERT_EQ(setup->issue().has_value(), c.kind.has_value());
        if (c.kind) {
            EXPECT_EQ(setup->issue()->kind, *c.kind);
            EXPECT_EQ(setup->issue()->stage, *c.stage);
        }
        // Only a stored failure is stored; the daemon is asked only without one, while enabled, and one
        // that cannot be reached is asked again.
        EXPECT_EQ(storedRecord().failure, c.failure);
        // Only "unavailable" is asked more than once. A timeout gets exactly one check although it
        // offers retry as well.
        if (c.failure || c.status != S::enabled)
            EXPECT_EQ(service->count("check"), 0u);
        else if (c.kind == SetupIssueKind::unavailable)
            EXPECT_GT(service->count("check"), 1u);
        else
            EXPECT_EQ(service->count("check"), 1u);
        EXPECT_EQ(service->count("unregister") + service->count("register"), 0u);
    }
}

// The service is registered and approved while the record knows no healthy installation. One
// successful check is enough to adopt the current stamp, and the confirmation value keeps this
// case apart from a registration the setup carried out itself.
TEST_F(LidWakeSetupStatusTest, AHealthyServiceThisRecordNeverConfirmedBecomesTheBaseline) {
    service->registered = true;
    service->approved = true;
    launch();
    refresh();
    EXPECT_EQ(setup->state(), State::ready);
    const Record record = storedRecord();
    EXPECT_EQ(record.lastHealthyStamp, kStamp);
    EXPECT_EQ(record.confirmation, HelperRegistrationConfirmation::legacyHealthyBaseline);
}

// Follows the counter of failed attempts to reach the daemon, which decides between a plain retry
// and a reinstallation, across a series of refreshes within one launch.
TEST_F(LidWakeSetupStatusTest, UnreachableChecksOfferARepairFromTheSecondUntilOneSucceeds) {
    installHealthy();
    launch();
    struct Step {
        std::exception_ptr check;
        RecoveryAction action;
        // The counter after the step's refresh, not the number of checks made: a refresh that asks
        // an unavailable daemon several times still adds one.
        int transientFailures;
    };
    // Unavailable and timedOut share one counter, so the second step reaches 2 and retry turns
    // into reinstall. An incompatible daemon did answer, which leaves the counter at 3, and offers
    // reinstall for its own reason. Success sets it to 0, so the last timeout counts as 1 and
    // offers retry again.
    const Step steps[] = {
        {connectionError(Kind::unavailable), RecoveryAction::retry, 1},
        {connectionError(Kind::timedOut), RecoveryAction::reinstall, 2},
        {connectionError(Kind::unavailable), RecoveryAction::reinstall, 3},
        {connectionError(Kind::incompatible), RecoveryAction::reinstall, 3},
        {nullptr, RecoveryAction::none, 0},
        {connectionError(Kind::timedOut), RecoveryAction::retry, 1},
    };
    for (const auto& step : steps) {
        // The automatic repair is spent, so none starts.
        setup->store().record().automaticAttemptedStamp = kStamp;
        service->laterChecks = step.check;
        refresh();
        EXPECT_EQ(setup->recoveryAction(), step.action);
        EXPECT_EQ(setup->transientFailures(), step.transientFailures);
    }
    // Offering a reinstallation must not start one: no step may have unregistered the service.
    EXPECT_EQ(service->count("unregister"), 0u);
}

// The first refresh of a row leaves an issue from a failed check, the second finds the service
// waiting for approval. Failures to reach the daemon are dropped then, since a stopped service
// accounts for them; an incompatible answer says something about the daemon itself and stays.
TEST_F(LidWakeSetupStatusTest, AServiceStoppedWhileItWasCheckedWaitsForApprovalWithoutTheChecksFailure) {
    struct Case {
        Kind failure;
        bool kept;
    };
    for (const Case c :
         {Case{Kind::unavailable, false}, Case{Kind::timedOut, false}, Case{Kind::incompatible, true}}) {
        SCOPED_TRACE(static_cast<int>(c.failure));
        installHealthy();
        launch();
        // With the automatic attempt spent, the incompatible row ends in an issue. Otherwise its
        // refresh would reinstall the service and there would be nothing left to keep or drop.
        setup->store().record().automaticAttemptedStamp = kStamp;
        service->laterChecks = connectionError(c.failure);
        refresh();
        ASSERT_TRUE(setup->issue());
        service->forcedStatus = platform::ServiceStatus::requiresApproval;
        refresh();
        EXPECT_EQ(setup->state(), LidWakeSetup::State::needsApproval);
        EXPECT_EQ(setup->issue().has_value(), c.kept) << "only a failure to reach the daemon is explained";
        // The fake service is shared by the rows, so the forced status and the failing check have
        // to go before the next row installs a healthy service.
        service->forcedStatus.reset();
        service->laterChecks = nullptr;
    }
}

// An unavailable daemon is checked at once and then again after each second, for up to eight
// seconds. One failure therefore means 2 checks, seven mean 8, and a daemon that stays away gets
// 9: the one at zero seconds and eight more.
TEST_F(LidWakeSetupStatusTest, ADaemonNotListeningYetWhileItsServiceRunsIsAskedAgainForSomeSeconds) {
    // The service manager reads a service as running from the moment it starts the daemon, which listens
    // a moment later, or on a busy machine seconds later.
    struct Case {
        const char* what;
        /// Checks that find no daemon before one answers; none: no check finds one.
        std::optional<int> unreachable;
        // Includes the check that is answered, so it is one more than the unreachable ones
        // wherever a daemon appears.
        std::size_t checks;
        State state;
    };
    const Case cases[] = {
        {"listening a moment later", 1, 2, State::ready},
        {"listening seven seconds later", 7, 8, State::ready},
        {"not listening within eight seconds", std::nullopt, 9, State::unavailable},
    };
    const auto waits = [this] {
        std::size_t found = 0;
        for (const auto& message : sink->messages())
            found += message.find("its daemon cannot be reached yet") != std::string::npos;
        return found;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        installHealthy();
        launch();
        service->calls.clear();
        sink->clear();
        // The entries of checkResults are used up one per check, after which laterChecks answers,
        // here with success as it is null. A daemon that never listens is scripted through
        // laterChecks alone.
        if (c.unreachable)
            service->checkResults.assign(*c.unreachable, connectionError(Kind::unavailable));
        else
            service->laterChecks = connectionError(Kind::unavailable);
        // Taken from the fixture's clock just before the refresh, so the limit below measures
        // simulated seconds: eight of waiting and one to spare.
        const double began = clock.continuousNow();

        refresh();

        EXPECT_EQ(setup->state(), c.state);
        EXPECT_EQ(service->count("check"), c.checks);
        EXPECT_LE(clock.continuousNow() - began, 9) << "asked again for longer than a few seconds";
        EXPECT_EQ(waits(), 1u) << "one line for the wait, not one per check";
        if (c.state == State::ready) {
            EXPECT_FALSE(setup->issue());
            EXPECT_TRUE(errors().empty());
            EXPECT_EQ(setup->transientFailures(), 0);
        } else {
            // Then the issue, as for any daemon that cannot be reached, counted once.
            EXPECT_EQ(setup->issue(),
                      SetupIssue::fromError(LidHelperConnectionError(Kind::unavailable),
                                            SetupIssueStage::verifying, SetupIssueKind::unavailable));
            // Nine failed checks within one refresh count as a single transient failure, so the
            // offer is still retry; a count of 2 would already make it reinstall.
            EXPECT_EQ(setup->recoveryAction(), RecoveryAction::retry);
            EXPECT_EQ(errors().size(), 1u);
            EXPECT_EQ(setup->transientFailures(), 1);
        }
        EXPECT_EQ(service->count("unregister") + service->count("register"), 0u);
        service->laterChecks = nullptr;
    }
}

// Where the test before looks at a single refresh, this one follows a wait across many: the first
// refresh that finds no daemon polls for it, and those after it ask once until the wait ends.
// Polling and its log line come back only with a new wait.
TEST_F(LidWakeSetupStatusTest, AWaitForADaemonIsLoggedOnceAndItsLaterLooksAskOnceUntilItAnswers) {
    installHealthy();
    launch();
    const auto waits = [this] {
        std::size_t found = 0;
        for (const auto& message : sink->messages())
            found += message.find("its daemon cannot be reached yet") != std::string::npos;
        return found;
    };
    const SetupIssue unreachable = SetupIssue::fromError(
        LidHelperConnectionError(Kind::unavailable), SetupIssueStage::verifying, SetupIssueKind::unavailable);
    service->laterChecks = connectionError(Kind::unavailable);
    // Nothing has been asked yet, so the failing check scripted above does not make a wait by
    // itself.
    EXPECT_FALSE(setup->awaitsDaemon());

    // The first look asks every second for some seconds, then gives up: the issue, and its one error line.
    refresh();
    EXPECT_EQ(service->count("check"), 9u);
    EXPECT_EQ(setup->state(), State::unavailable);
    EXPECT_EQ(setup->issue(), unreachable);
    EXPECT_TRUE(setup->awaitsDaemon());
    EXPECT_EQ(waits(), 1u);
    EXPECT_EQ(errors().size(), 1u);

    // Later looks, seconds or minutes apart, ask once each and log nothing new.
    for (const double later : {5.0, 5.0, 60.0, 300.0}) {
        SCOPED_TRACE(later);
        // Passing time does not renew the wait: even after 300 seconds the refresh asks once
        // instead of polling nine times.
        executor.advance(later);
        service->calls.clear();
        refresh();
        EXPECT_EQ(service->count("check"), 1u);
        EXPECT_EQ(setup->state(), State::unavailable);
        EXPECT_EQ(setup->issue(), unreachable);
        EXPECT_TRUE(setup->awaitsDaemon());
        EXPECT_EQ(waits(), 1u) << "the wait was logged again";
        EXPECT_EQ(errors().size(), 1u) << "a look that found the same logged an error";
    }

    // It answers: ready, and the wait is over.
    service->laterChecks = nullptr;
    refresh();
    EXPECT_EQ(setup->state(), State::ready);
    EXPECT_FALSE(setup->issue());
    EXPECT_FALSE(setup->awaitsDaemon());
    // Still the one error from the start of the wait; recovering logs no further one.
    EXPECT_EQ(errors().size(), 1u);

    // A daemon that goes again is a new wait, logged and asked for every second afresh.
    service->laterChecks = connectionError(Kind::unavailable);
    service->calls.clear();
    refresh();
    // Nine checks instead of one show that the successful refresh in between ended the first wait.
    EXPECT_EQ(service->count("check"), 9u);
    EXPECT_EQ(waits(), 2u);
    EXPECT_TRUE(setup->awaitsDaemon());

    // So is a start after the service stopped meanwhile; a daemon that answers wrongly is no wait at all.
    struct Case {
        const char* what;
        std::function<void()> change;
        bool awaits;
    };
    // The rows run in order and build on each other, starting from a daemon that is still
    // unavailable. Stopping the service ends the wait; clearing the forced status finds the same
    // daemon still missing, which begins a third wait and logs a third line; a wrong identity is
    // an answer, so the wait ends and no line is added.
    const Case cases[] = {
        {"the service stops", [this] { service->forcedStatus = S::requiresApproval; }, false},
        {"the service runs again", [this] { service->forcedStatus.reset(); }, true},
        {"a daemon of the wrong identity answers",
         [this] { service->laterChecks = connectionError(Kind::invalidIdentity); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        refresh();
        EXPECT_EQ(setup->awaitsDaemon(), c.awaits);
    }
    EXPECT_EQ(waits(), 3u);
}

// Here the world changes while a refresh is still polling. The refresh has to notice this before
// its next check, finish, and show the new state without an issue or a logged error about a daemon
// that nobody expects any more.
TEST_F(LidWakeSetupStatusTest, AskingAgainForADaemonEndsWhenItsServiceStopsOrTheProtectionIsTurnedOff) {
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
        State state;
    };
    const Case cases[] = {
        // Stopped again, or read "activating" while systemd starts it anew after a failure.
        {"the service stops", [this] { service->forcedStatus = S::requiresApproval; }, State::needsApproval},
        {"the protection is turned off", [this] { start(setup->setRequested(false)); }, State::notInstalled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        installHealthy();
        launch();
        service->calls.clear();
        service->laterChecks = connectionError(Kind::unavailable);
        // Started and left running, unlike refresh(), so that the test can step in between two
        // checks.
        const runtime::TaskHandle refreshing = start(setup->runOperation(setup->refreshOperation()));
        // Stops halfway between two checks: those at 0, 1 and 2 seconds have run, which makes 3,
        // and the next would come at 3 seconds.
        executor.advance(2.5);
        ASSERT_EQ(service->count("check"), 3u);

        c.meanwhile();
        // Up to four more seconds in half-second steps, which goes well past the moment of the
        // fourth check; a refresh that kept polling would be caught by the count below.
        for (int step = 0; step < 8 && !refreshing.isDone(); ++step)
            executor.advance(0.5);

        ASSERT_TRUE(refreshing.isDone());
        EXPECT_EQ(service->count("check"), 3u) << "asked again";
        EXPECT_EQ(setup->state(), c.state);
        EXPECT_FALSE(setup->issue()) << "the wait left an issue";
        EXPECT_TRUE(errors().empty());
        service->forcedStatus.reset();
        service->laterChecks = nullptr;
    }
}

// The daemon answers its check, yet the record was last healthy under an older stamp, so the
// difference in stamps alone makes it incompatible. That allows one automatic reinstallation for
// the new installation, and a later refresh in the same situation only reports.
TEST_F(LidWakeSetupStatusTest, AnUpdatedApplicationReinstallsOnceThenShowsIncompatible) {
    installHealthy();
    Record record = storedRecord();
    record.lastHealthyStamp = kOlderStamp;
    storeRecord(record);
    launch();

    refresh();

    // The first check finds the service of the older installation, the last one confirms the new
    // one. Validation comes before unregistering and again before registering.
    EXPECT_EQ(service->calls,
              (std::vector<std::string>{"check", "validate", "unregister", "validate", "register", "check"}));
    expectReadyAndHealthy();
    EXPECT_EQ(storedRecord().automaticAttemptedStamp, kStamp);
    EXPECT_EQ(errors().front(), "Helper issue kind=incompatible stage=preparing domain=none code=0");

    // A later launch of the same installation whose service still answers for the older one: the one
    // automatic attempt is spent.
    record.automaticAttemptedStamp = kStamp;
    // This copy was taken before the refresh and still names the older stamp, so storing it undoes
    // the healthy result and leaves only the spent attempt as a difference from the first launch.
    storeRecord(record);
    launch();
    service->calls.clear();
    refresh();
    EXPECT_EQ(service->calls, std::vector<std::string>{"check"});
    EXPECT_EQ(setup->state(), State::unavailable);
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::reinstall);
    EXPECT_EQ(setup->issue(), SetupIssue::make(SetupIssueKind::incompatible, SetupIssueStage::verifying));
}

// The automatic attempt belongs to the installation, not to the kind of failure. An incompatible
// daemon uses it up, so a rejected signature later on gets a single check and an offer to
// reinstall.
TEST_F(LidWakeSetupStatusTest, ADaemonOfAnotherBuildIsReinstalledAutomaticallyOncePerInstallation) {
    installHealthy();
    launch();
    // Holds a single failure: the check after the reinstallation finds the list used up and
    // succeeds.
    service->checkResults = {connectionError(Kind::incompatible)};
    refresh();
    EXPECT_EQ(service->count("unregister"), 1u);
    expectReadyAndHealthy();

    service->calls.clear();
    service->checkResults = {connectionError(Kind::signatureRejected)};
    refresh();
    EXPECT_EQ(service->calls, std::vector<std::string>{"check"});
    EXPECT_EQ(setup->issue()->kind, SetupIssueKind::signatureRejected);
    EXPECT_EQ(setup->issue()->stage, SetupIssueStage::verifying);
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::reinstall);
}

// The same unreachable daemon is handled in two ways, told apart by the stamp. With the current
// one the refresh ends in an issue and leaves the service registered; with an older one it waits
// just as long and then reinstalls.
TEST_F(LidWakeSetupStatusTest, AnUnreachableDaemonIsReinstalledAutomaticallyOnlyAfterAnUpdate) {
    installHealthy();
    launch();
    service->laterChecks = connectionError(Kind::unavailable);
    refresh();
    EXPECT_EQ(service->count("unregister"), 0u);
    ASSERT_TRUE(setup->issue());
    EXPECT_EQ(setup->issue()->stage, SetupIssueStage::verifying);

    Record record = storedRecord();
    record.lastHealthyStamp = kOlderStamp;
    storeRecord(record);
    launch();
    // Still unreachable once the refresh stops asking: reinstalled, and the new daemon answers.
    service->holdUnregister = true;
    // The refresh is left running and will stop at the held unregistration, which gives the test a
    // moment between the old daemon and the new one.
    const runtime::TaskHandle refreshing = start(setup->runOperation(setup->refreshOperation()));
    // Sixty steps of a quarter second allow 15 simulated seconds, more than the eight the refresh
    // spends asking before it turns to reinstalling.
    for (int step = 0; step < 60 && !service->heldUnregister; ++step)
        executor.advance(0.25);
    ASSERT_TRUE(service->heldUnregister);
    // Has to come before the unregistration is answered. Cleared earlier, the old daemon would
    // have answered and ended the wait; cleared later, the check after registering could still
    // fail.
    service->laterChecks = nullptr;
    service->answerUnregister();
    for (int step = 0; step < 60 && !refreshing.isDone(); ++step)
        executor.advance(0.25);
    ASSERT_TRUE(refreshing.isDone());
    EXPECT_EQ(service->count("unregister"), 1u);
    expectReadyAndHealthy();
}

// Approval is given outside the application, so the operation cannot finish in one go. It stops
// with its pending entry stored, and later refreshes pick it up from there until the approval is
// found.
TEST_F(LidWakeSetupStatusTest, FirstInstallationWaitsForApprovalThenBecomesReady) {
    launch();
    // Registration is refused outside the applications folder, so this has to be set before the
    // feature is turned on.
    service->inApplications = true;
    start(setup->setRequested(true));

    EXPECT_EQ(service->calls, (std::vector<std::string>{"validate", "register", "validate"}));
    EXPECT_EQ(setup->state(), State::needsApproval);
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::openSettings);
    // Waiting for approval is not being busy: the operation has returned, and only the stored
    // entry remembers that it is unfinished.
    EXPECT_FALSE(setup->isBusy());
    EXPECT_FALSE(setup->isUpdating());
    auto pending = storedRecord().pending;
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->target, kStamp);
    EXPECT_EQ(pending->phase, Phase::registering);
    EXPECT_EQ(pending->intent, Intent::explicitEnable);

    // Every refresh while waiting resumes the registration, which finds approval still missing.
    for (int heartbeat = 0; heartbeat < 3; ++heartbeat) {
        refresh();
        EXPECT_EQ(setup->state(), State::needsApproval);
        EXPECT_EQ(setup->recoveryAction(), RecoveryAction::openSettings);
    }
    // Three resumed operations have not registered a second time, and the daemon is not asked
    // while approval is missing.
    EXPECT_EQ(service->count("register"), 1u);
    EXPECT_EQ(service->count("check"), 0u);
    // The very operation stored at first, not a new one begun by a refresh.
    EXPECT_EQ(storedRecord().pending, pending);

    service->approved = true;
    refresh();
    expectReadyAndHealthy();
    EXPECT_EQ(service->count("register"), 1u);
    EXPECT_EQ(service->count("check"), 1u);
    EXPECT_TRUE(setup->isRequested());
}

// The stored phase decides where an operation goes on after a relaunch, and the service's actual
// registration corrects it: an update stopped while unregistering skips that step when the service
// is already gone. With the feature off, a removal and an automatic update are left pending, and
// the refresh merely checks the daemon.
TEST_F(LidWakeSetupStatusTest, AnUnfinishedOperationResumesAfterARelaunch) {
    struct Case {
        const char* what;
        Phase phase;
        Intent intent;
        bool requested;
        bool registered;
        // The exact calls in order, so a step that is repeated, left out or moved fails the row.
        std::vector<std::string> calls;
        State state;
        bool pendingStays;
    };
    // The full sequence, shared by the two rows that still have a registered service to remove
    // first.
    const std::vector<std::string> reinstall{"validate", "unregister", "validate", "register", "check"};
    const Case cases[] = {
        {"a repair while preparing", Phase::preparing, Intent::explicitRepair, true, true, reinstall,
         State::ready, false},
        {"an update while unregistering", Phase::unregistering, Intent::automaticUpdate, true, true,
         reinstall, State::ready, false},
        {"an update already unregistered",
         Phase::unregistering,
         Intent::automaticUpdate,
         true,
         false,
         {"validate", "register", "check"},
         State::ready,
         false},
        {"a registration",
         Phase::registering,
         Intent::explicitEnable,
         true,
         false,
         {"validate", "register", "check"},
         State::ready,
         false},
        {"a verification",
         Phase::verifying,
         Intent::explicitEnable,
         true,
         true,
         {"validate", "check"},
         State::ready,
         false},
        {"a removal",
         Phase::unregistering,
         Intent::removal,
         true,
         true,
         {"unregister"},
         State::notInstalled,
         false},
        {"a removal with the feature off",
         Phase::unregistering,
         Intent::removal,
         false,
         true,
         {"check"},
         State::ready,
         true},
        {"an update with the feature off",
         Phase::registering,
         Intent::automaticUpdate,
         false,
         true,
         {"check"},
         State::ready,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Record record;
        // The current stamp keeps an update out of play, so the calls of a row come from its
        // pending operation alone.
        record.lastHealthyStamp = kStamp;
        const Pending pending{kStamp, c.phase, c.intent, Uuid::random()};
        record.pending = pending;
        storeRecord(record);
        storeRequested(c.requested);
        service->registered = c.registered;
        service->approved = true;
        service->calls.clear();
        launch();

        refresh();

        EXPECT_EQ(service->calls, c.calls);
        EXPECT_EQ(setup->state(), c.state);
        if (c.pendingStays) {
            // Compared as a whole, so an operation replaced by a similar new one would not pass as
            // untouched.
            EXPECT_EQ(storedRecord().pending, pending);
        } else {
            EXPECT_FALSE(storedRecord().pending);
        }
    }
}

// An explicit repair goes on whatever the requested flag says, whereas an automatic update in the
// same phase is left alone while the feature is off. Finishing it does not turn the feature on.
TEST_F(LidWakeSetupStatusTest, AnExplicitRepairResumesAlsoWithTheFeatureOff) {
    Record record;
    record.pending = Pending{kStamp, Phase::registering, Intent::explicitRepair, Uuid::random()};
    storeRecord(record);
    storeRequested(false);
    service->approved = true;
    launch();
    reconcile();
    EXPECT_EQ(service->calls, (std::vector<std::string>{"validate", "register", "check"}));
    expectReadyAndHealthy();
    EXPECT_FALSE(setup->isRequested());
}

// The pending target is the older stamp, so the operation is not this installation's to resume or
// to delete. Both entry points report it, offer a reinstallation and leave the record as it was.
TEST_F(LidWakeSetupStatusTest, AnOperationOfAnotherInstallationIsShownAndKept) {
    Record record;
    const Pending foreign{kOlderStamp, Phase::registering, Intent::explicitEnable, Uuid::random()};
    record.pending = foreign;
    storeRecord(record);
    storeRequested(true);
    launch();
    // Refresh and then reconcile, within the same launch: the second has to reach the same result
    // after the first has already shown the issue.
    for (const bool explicitly : {false, true}) {
        if (explicitly)
            reconcile();
        else
            refresh();
        EXPECT_EQ(setup->issue(),
                  SetupIssue::make(SetupIssueKind::registration, SetupIssueStage::inspecting,
                                   "An unfinished operation belongs to a different installation."));
        EXPECT_EQ(setup->recoveryAction(), RecoveryAction::reinstall);
        EXPECT_EQ(setup->state(), State::notInstalled);
        EXPECT_EQ(storedRecord().pending, foreign);
    }
    EXPECT_TRUE(service->calls.empty());
}

// The target is the current installation, so it is the combination of an automatic intent and a
// feature turned off that keeps reconcile from resuming. Nothing is called and the entry stays for
// later.
TEST_F(LidWakeSetupStatusTest, ReconcileLeavesAnOperationThatDoesNotQualify) {
    Record record;
    const Pending update{kStamp, Phase::registering, Intent::automaticUpdate, Uuid::random()};
    record.pending = update;
    storeRecord(record);
    storeRequested(false);
    launch();
    reconcile();
    EXPECT_EQ(storedRecord().pending, update);
    EXPECT_EQ(setup->state(), State::notInstalled);
    EXPECT_TRUE(service->calls.empty());
}

// The location is examined before anything else: there is not even a validation, and no pending
// entry is written that a later launch would try to resume.
TEST_F(LidWakeSetupStatusTest, ReconcileRegistersOnlyFromApplications) {
    storeRequested(true);
    service->inApplications = false;
    launch();
    reconcile();
    EXPECT_EQ(setup->issue(),
              SetupIssue::make(SetupIssueKind::installationLocation, SetupIssueStage::inspecting));
    EXPECT_TRUE(service->calls.empty());
    EXPECT_FALSE(storedRecord().pending);
}

// With locationFirst set, a copy in the wrong place is told about its location for an enabled, an
// unapproved and an unknown service alike, and even in place of a stored failure. Only a service
// that is not registered, with the feature off, raises no issue.
TEST_F(LidWakeSetupStatusTest, WhereOnlyTheInstalledCopyCanBeSetUpACopyElsewhereIsToldSoBeforeTheDaemon) {
    const SetupIssue location =
        SetupIssue::make(SetupIssueKind::installationLocation, SetupIssueStage::inspecting);
    struct Case {
        const char* what;
        S status;
        /// The person used another copy before, which the record confirmed.
        bool usedAnotherCopy;
        std::optional<SetupIssue> failure;
        bool requested;
        std::optional<SetupIssue> issue;
        State state;
    };
    const Case cases[] = {
        {"enabled, another copy used before", S::enabled, true, std::nullopt, true, location,
         State::unavailable},
        {"enabled, nothing used before", S::enabled, false, std::nullopt, true, location, State::unavailable},
        {"enabled, a failure stored", S::enabled, true,
         SetupIssue::make(SetupIssueKind::timedOut, SetupIssueStage::verifying), true, location,
         State::unavailable},
        {"enabled, the feature off", S::enabled, true, std::nullopt, false, location, State::unavailable},
        {"awaiting approval", S::requiresApproval, false, std::nullopt, true, location, State::unavailable},
        {"the service unknown", S::notFound, false, std::nullopt, true, location, State::unavailable},
        {"not registered, the feature off", S::notRegistered, false, std::nullopt, false, std::nullopt,
         State::notInstalled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Record record;
        // Gives the record a stamp with another bundle path, which by itself would look like an
        // update and lead to a reinstallation.
        if (c.usedAnotherCopy)
            record.lastHealthyStamp = InstallationStamp{"42", "2026.11.12.2", "/opt/Zavrino.app"};
        record.failure = c.failure;
        storeRecord(record);
        storeRequested(c.requested);
        launch();
        service->calls.clear();
        // Set after launch() and before the refresh, together with a copy outside the applications
        // folder; both are needed for the location to win over the daemon.
        service->locationFirst = true;
        service->inApplications = false;
        service->forcedStatus = c.status;
        refresh();
        EXPECT_EQ(setup->issue(), c.issue);
        EXPECT_EQ(setup->state(), c.state);
        // A reinstallation from the wrong place would meet the same obstacle, so no action is
        // offered with this issue; the row without an issue keeps its ordinary retry.
        EXPECT_EQ(setup->recoveryAction(), c.issue ? RecoveryAction::none : RecoveryAction::retry);
        EXPECT_EQ(service->count("check"), 0u) << "the daemon is not asked";
        EXPECT_EQ(service->count("unregister") + service->count("register"), 0u);
        EXPECT_EQ(storedRecord().failure, c.failure) << "only shown, never stored";
        // Each look at the menu or the settings refreshes again; the same issue is logged once.
        const auto logged = errors().size();
        refresh();
        EXPECT_EQ(errors().size(), logged) << "a refresh that changed nothing logged again";
    }

    // Turned on where the service is unknown: nothing to repair either.
    storeRecord(Record());
    // Together with the empty record stored above, this removes what the last row left, so that
    // reconcile starts from a requested feature and no history.
    storeRequested(true);
    launch();
    service->locationFirst = true;
    service->inApplications = false;
    service->forcedStatus = S::notFound;
    reconcile();
    EXPECT_EQ(setup->issue(), location);
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::none);
    // The installed copy, not root's alone: what is at fault there is the issue's detail.
    service->copyFault = "/opt/Zavrino.app/Contents/MacOS is owned by user 1500, not root";
    reconcile();
    EXPECT_EQ(setup->issue()->kind, SetupIssueKind::installationLocation);
    EXPECT_EQ(setup->issueDetails(), service->copyFault);
    service->copyFault.reset();
    // With this alone changed, the same unknown service is again offered a reinstallation, so it
    // was the location rule that withheld the action.
    service->locationFirst = false;
    reconcile();
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::reinstall) << "the simulated machine's copy";

    // The installed copy asks the daemon as ever, and the simulated machine's copy elsewhere too.
    for (const bool installed : {true, false}) {
        storeRecord(Record());
        storeRequested(true);
        launch();
        service->calls.clear();
        // Both flags follow the loop: true and true is the installed copy, which passes the
        // location rule, and false and false is a copy elsewhere for which the rule does not come
        // first. Either way the daemon is asked once.
        service->locationFirst = installed;
        service->inApplications = installed;
        service->forcedStatus = S::enabled;
        refresh();
        EXPECT_EQ(service->count("check"), 1u) << installed;
        EXPECT_EQ(setup->state(), State::ready) << installed;
    }
}

// A failed registration is judged together with the service's status. If the service is still not
// registered the error is shown and stored; if it turns out to be waiting for approval, the
// registration did take effect and the error would only mislead.
TEST_F(LidWakeSetupStatusTest, AFailedRegistrationIsRecordedUnlessApprovalIsAwaited) {
    storeRequested(true);
    launch();
    service->registerErrors = {serviceManagementError(4)};
    reconcile();
    EXPECT_EQ(setup->issue()->kind, SetupIssueKind::registration);
    EXPECT_EQ(setup->issue()->stage, SetupIssueStage::registering);
    // Unlike a location issue, which is only shown, this failure is written to the record.
    EXPECT_EQ(storedRecord().failure, setup->issue());
    EXPECT_EQ(setup->state(), State::notInstalled);
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::retry);

    // Registered after all, waiting for approval: the error is dropped.
    service->registerErrors = {serviceManagementError(4)};
    service->forcedStatus = S::requiresApproval;
    reconcile();
    EXPECT_FALSE(setup->issue());
    EXPECT_EQ(setup->state(), State::needsApproval);
}

// The bundle path is part of the stamp. If storing changed the byte that is not UTF-8, the stamp
// read back would differ from the current one, and each launch would take itself for an update and
// reinstall.
TEST_F(LidWakeSetupStatusTest, ABundlePathThatIsNotUtf8IsRegisteredOnceOverThreeLaunches) {
    // The byte 0xff cannot occur in valid UTF-8. The escape ends before the "r", which is no
    // hexadecimal digit.
    stamp.bundlePath = "/Applications/Zav\xffrino.app";
    service->approved = true;
    launch();
    run(setup->setRequested(true));
    EXPECT_EQ(setup->state(), State::ready);
    EXPECT_EQ(service->count("register"), 1u);

    // Counts launches, the first being the one above, so the trace names the second and the third.
    for (int relaunch = 2; relaunch <= 3; ++relaunch) {
        SCOPED_TRACE(relaunch);
        service->calls.clear();
        launch();
        refresh();
        EXPECT_EQ(service->calls, std::vector<std::string>{"check"});
        EXPECT_EQ(setup->state(), State::ready);
        EXPECT_EQ(setup->recoveryAction(), RecoveryAction::none);
        EXPECT_FALSE(setup->issue());
        // An empty value shows that no automatic reinstallation was even begun, beyond the single
        // check seen in the calls.
        EXPECT_FALSE(storedRecord().automaticAttemptedStamp);
    }
    EXPECT_TRUE(errors().empty());
}

// Through reconcile, with no healthy installation on record, an unknown service is offered a
// reinstallation; the refresh in the status table, whose record is healthy, offers retry for the
// same status.
TEST_F(LidWakeSetupStatusTest, AServiceTheManagerDoesNotFindIsOfferedARepair) {
    storeRequested(true);
    service->forcedStatus = S::notFound;
    launch();
    reconcile();
    EXPECT_EQ(setup->state(), State::unavailable);
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::reinstall);
    EXPECT_EQ(setup->issue()->kind, SetupIssueKind::unknown);
}

// A record that cannot be read is neither repaired nor replaced. The store supplies a failure in
// its place, which is enough to keep the setup from calling the service, even though a healthy one
// is installed.
TEST_F(LidWakeSetupStatusTest, ADamagedRecordOnlyShowsItsFailure) {
    installHealthy();
    // Written past the store, straight under its key, and before launch() so that the new setup
    // meets it when it loads its record.
    real.set(platform::PropertyData{'x'}, HelperRegistrationStore::kDefaultsKey);
    launch();

    reconcile();
    EXPECT_EQ(setup->issue(), setup->store().record().failure);
    EXPECT_EQ(setup->issue()->detail, "Unsupported or damaged helper registration record");
    EXPECT_TRUE(service->calls.empty());
    EXPECT_EQ(setup->state(), State::notInstalled);

    // Reconcile above showed the issue but left the state at notInstalled; it takes the refresh to
    // arrive at unavailable and the offer to reinstall.
    refresh();
    EXPECT_EQ(setup->state(), State::unavailable);
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::reinstall);
    EXPECT_TRUE(service->calls.empty());
    // The raw bytes are compared, since any record written back in the meantime would have
    // replaced them.
    EXPECT_EQ(real.dataForKey(HelperRegistrationStore::kDefaultsKey), platform::PropertyData{'x'});
}

}  // namespace
}  // namespace zavrino::testing
