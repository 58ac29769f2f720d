/*
 * Checks how LidWakeSetup repairs, removes, registers and verifies the service, using a scripted
 * service that lists its calls and fails or holds its answers on demand. A test usually stores a
 * healthy installation, creates the setup through launchWithHooks(), then runs an operation to its
 * end, or starts it and moves time by hand to act in the middle. Results are read from the setup,
 * from the stored record and from the list of calls; the last two survive a second launch, which
 * is how the tests follow an interrupted operation into the next run.
 */
#include <gtest/gtest.h>

#include "ErrorChain.hpp"
#include "LidWakeSetupTestFixture.hpp"

namespace zavrino::testing {
namespace {

/// The before-removal hook answers what the test sets and records the intents it is asked with.
class LidWakeSetupManagementTest : public LidWakeSetupTestFixture {
  protected:
    // launch() comes first because the hooks are set on the setup it leaves in place, so a
    // relaunch has to set them again. The counters belong to the test and keep adding up over
    // launches.
    LidWakeSetup& launchWithHooks() {
        launch();
        setup->setBeforeRemoval(
            [this](HelperRegistrationIntent intent) { return askBeforeRemoval(this, intent); });
        setup->setAfterRemoval([this] { ++afterRemovals; });
        return *setup;
    }

    // A static coroutine that takes the test as a parameter, since parameters are copied into the
    // coroutine frame. Were the lambda itself the coroutine, its captures would live in the lambda
    // object and might be gone when the body runs.
    static runtime::Task<RemovalPreparation> askBeforeRemoval(LidWakeSetupManagementTest* test,
                                                              HelperRegistrationIntent intent) {
        test->askedIntents.push_back(intent);
        co_return test->preparation;
    }

    // Read each time the hook runs, so a test can change the answer between two operations. The
    // default lets every removal go ahead.
    RemovalPreparation preparation = RemovalPreparation::ready();
    std::vector<HelperRegistrationIntent> askedIntents;
    int afterRemovals = 0;
};

TEST_F(LidWakeSetupManagementTest, ARepairReinstallsTheService) {
    installHealthy();
    launchWithHooks();
    repair();
    // The whole list is compared, so the order counts: one validation before the old service is
    // taken away, another before the new one is registered, and the health check last.
    EXPECT_EQ(service->calls,
              (std::vector<std::string>{"validate", "unregister", "validate", "register", "check"}));
    EXPECT_EQ(askedIntents, std::vector<HelperRegistrationIntent>{Intent::explicitRepair});
    EXPECT_EQ(afterRemovals, 1);
    EXPECT_FALSE(setup->isUpdating());
    expectReadyAndHealthy();
}

TEST_F(LidWakeSetupManagementTest, ARepairAlsoGoesOnWithTheFeatureOff) {
    installHealthy();
    // The request is off before the repair begins, and that does not hold it back. Turning it off
    // while a repair is waiting does stop the repair, as the tests on turning off show.
    storeRequested(false);
    launchWithHooks();
    repair();
    expectReadyAndHealthy();
    EXPECT_EQ(service->count("register"), 1u);
}

TEST_F(LidWakeSetupManagementTest, RegistrationRetriesTheServiceManagersFirstErrorTwiceWithGrowingPauses) {
    installHealthy();
    launchWithHooks();
    // One error for each of the three attempts, so the last attempt fails too and the error
    // becomes an issue.
    service->registerErrors = {serviceManagementError(1), serviceManagementError(1),
                               serviceManagementError(1)};
    runtime::TaskHandle repairing = start(setup->runOperation(setup->repairOperation()));

    // The first attempt follows the unregistration after 0.5 s, the second comes 1 s after the
    // first error and the third 2 s after the second, so at 0.5, 1.5 and 3.5 s. Stopping 0.001 s
    // short of each retry shows that it does not come early.
    executor.advance(0.5);
    EXPECT_EQ(service->count("register"), 1u);
    executor.advance(0.999);
    EXPECT_EQ(service->count("register"), 1u);
    executor.advance(0.001);
    EXPECT_EQ(service->count("register"), 2u);
    executor.advance(1.999);
    EXPECT_EQ(service->count("register"), 2u);
    executor.advance(0.001);
    EXPECT_EQ(service->count("register"), 3u);
    EXPECT_TRUE(repairing.isDone());

    const std::string details = "details=Error Domain=SMAppServiceErrorDomain Code=1 \"Refused\"";
    // Every attempt logs its own error, but the issue is logged once, after the last.
    EXPECT_EQ(errors(),
              (std::vector<std::string>{
                  "Helper upgrade register attempt=1 domain=SMAppServiceErrorDomain code=1 " + details,
                  "Helper upgrade register attempt=2 domain=SMAppServiceErrorDomain code=1 " + details,
                  "Helper upgrade register attempt=3 domain=SMAppServiceErrorDomain code=1 " + details,
                  "Helper issue kind=registration stage=registering domain=SMAppServiceErrorDomain code=1",
              }));
    EXPECT_EQ(storedRecord().failure, setup->issue());
    // The operation stays pending in the phase that failed, together with its failure.
    EXPECT_EQ(storedRecord().pending->phase, Phase::registering);
    EXPECT_EQ(setup->state(), State::notInstalled);
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::retry);
    EXPECT_FALSE(setup->isUpdating());
}

TEST_F(LidWakeSetupManagementTest, OtherRegisterErrorsAreRecordedAfterTheFirstAttempt) {
    installHealthy();
    launchWithHooks();
    // Code 4 is not retried, unlike code 1 in the test above, so a single attempt leads straight
    // to the issue.
    service->registerErrors = {serviceManagementError(4)};
    repair();
    EXPECT_EQ(service->count("register"), 1u);
    EXPECT_EQ(setup->issue()->kind, SetupIssueKind::registration);
    EXPECT_EQ(setup->issue()->code, 4);
}

TEST_F(LidWakeSetupManagementTest, ARegisterErrorAfterWhichTheServiceIsThereIsNotRecorded) {
    installHealthy();
    launchWithHooks();
    // The registration reports an error and yet takes effect. What counts is the service found
    // afterwards, so the repair goes on to its health check.
    service->registerEvenWhenFailing = true;
    service->registerErrors = {serviceManagementError(12)};
    repair();
    expectReadyAndHealthy();
    EXPECT_EQ(service->count("register"), 1u);

    // The same error with approval missing: the service is there but waits for the user, which is
    // again no issue.
    service->approved = false;
    service->registerErrors = {serviceManagementError(12)};
    repair();
    EXPECT_EQ(setup->state(), State::needsApproval);
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::openSettings);
    EXPECT_FALSE(setup->issue());
}

TEST_F(LidWakeSetupManagementTest, ARepairTheCoordinatorCannotPrepareForIsBlocked) {
    installHealthy();
    launchWithHooks();
    preparation = RemovalPreparation::blocked("The system sleep setting could not be restored.");
    repair();
    const SetupIssue expected = SetupIssue::make(SetupIssueKind::cleanup, SetupIssueStage::preparing,
                                                 "The system sleep setting could not be restored.");
    EXPECT_EQ(setup->issue(), expected);
    EXPECT_EQ(storedRecord().failure, expected);
    EXPECT_EQ(setup->state(), State::unavailable);
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::reinstall);
    EXPECT_EQ(service->count("unregister"), 0u);
    // The after-removal hook runs once the before-removal hook has been asked, even though nothing
    // was unregistered.
    EXPECT_EQ(afterRemovals, 1);
    EXPECT_FALSE(setup->isUpdating());
}

TEST_F(LidWakeSetupManagementTest, ARepairWhoseDaemonCannotBeAskedWaitsForConfirmation) {
    installHealthy();
    launchWithHooks();
    preparation = RemovalPreparation::remoteUnknown("Zavrino cannot tell whether the service is in use.");
    repair();
    EXPECT_TRUE(setup->issueIsRemoteUnknown());
    EXPECT_EQ(setup->issue()->stage, SetupIssueStage::preparing);
    EXPECT_EQ(storedRecord().failure, setup->issue());
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::reinstall);
    EXPECT_EQ(service->count("unregister"), 0u);

    // The hook still answers that the state is unknown. Only the confirmation lets the second
    // repair pass, and it is used up by doing so.
    setup->setExplicitRepairConfirmed(true);
    repair();
    EXPECT_EQ(service->count("unregister"), 1u);
    expectReadyAndHealthy();
    EXPECT_FALSE(setup->explicitRepairConfirmed());
    // One call for each repair, the one that stopped and the one that went through.
    EXPECT_EQ(afterRemovals, 2);
}

TEST_F(LidWakeSetupManagementTest, TheRemoteUnknownIssueOfAnAutomaticReinstallKeepsTheErrorItReplaces) {
    installHealthy();
    launchWithHooks();
    preparation = RemovalPreparation::remoteUnknown("Unknown");
    // A chain of ten errors: the outermost gives the issue its domain and code, and the nine below
    // it are numbered -67051 to -67059. The issue lists only eight of those nine, beginning with
    // -67051, while its detail comes from the hook's answer.
    std::vector<ChainLink> links{{"NSCocoaErrorDomain", 4102}};
    for (int level = 1; level <= 9; ++level)
        links.push_back({"NSOSStatusErrorDomain", -67050 - level});
    service->checkResults = {std::make_exception_ptr(chainOf(links))};
    refresh();
    ASSERT_EQ(askedIntents, std::vector<HelperRegistrationIntent>{Intent::automaticUpdate});
    const SetupIssue& issue = *setup->issue();
    EXPECT_EQ(issue.kind, SetupIssueKind::remoteUnknown);
    EXPECT_EQ(issue.domain, "NSCocoaErrorDomain");
    EXPECT_EQ(issue.code, 4102);
    EXPECT_EQ(issue.detail, "Unknown");
    ASSERT_EQ(issue.underlying.size(), 8u);
    EXPECT_EQ(issue.underlying.front(), "NSOSStatusErrorDomain/-67051");
}

TEST_F(LidWakeSetupManagementTest, AConfirmationIsSpentByTheOperationItWasGivenForHoweverItEnds) {
    installHealthy();
    launchWithHooks();
    // This answer stays in force for the whole test, so a confirmation left over from any of the
    // three operations would let the last repair unregister the service.
    preparation = RemovalPreparation::remoteUnknown("Unknown");

    // Quitting: the repair returns before it asks anything.
    setup->setExplicitRepairConfirmed(true);
    setup->setTerminating(true);
    repair();
    EXPECT_FALSE(setup->explicitRepairConfirmed());
    setup->setTerminating(false);

    // A failed signature check.
    setup->setExplicitRepairConfirmed(true);
    service->signatureError =
        std::make_exception_ptr(platform::PlatformError("NSOSStatusErrorDomain", -67062));
    repair();
    EXPECT_FALSE(setup->explicitRepairConfirmed());
    service->signatureError = nullptr;

    // A removal from outside Applications.
    setup->setExplicitRepairConfirmed(true);
    service->inApplications = false;
    remove();
    EXPECT_FALSE(setup->explicitRepairConfirmed());
    service->inApplications = true;

    // So a later repair the user did not confirm stops at the unknown state.
    repair();
    EXPECT_TRUE(setup->issueIsRemoteUnknown());
    EXPECT_EQ(service->count("unregister"), 0u);
}

TEST_F(LidWakeSetupManagementTest, AnAutomaticReinstallNeverUnregistersAServiceWaitingForApproval) {
    // An automatic update for the current stamp that got no further than preparing, which the
    // refresh would take up again. The service is registered but not approved, so the refresh must
    // stop at the approval and leave the registration alone.
    Record record;
    record.lastHealthyStamp = kOlderStamp;
    record.pending = Pending{kStamp, Phase::preparing, Intent::automaticUpdate, Uuid::random()};
    storeRecord(record);
    storeRequested(true);
    service->registered = true;
    launchWithHooks();
    refresh();
    EXPECT_EQ(setup->state(), State::needsApproval);
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::openSettings);
    EXPECT_EQ(service->count("unregister"), 0u);
    EXPECT_EQ(afterRemovals, 1);
}

TEST_F(LidWakeSetupManagementTest, AFailedUnregistrationDuringARepairIsRecordedAndTheOperationKept) {
    installHealthy();
    launchWithHooks();
    service->unregisterError = serviceManagementError(7);
    repair();
    EXPECT_EQ(setup->issue()->stage, SetupIssueStage::unregistering);
    EXPECT_EQ(setup->issue()->kind, SetupIssueKind::registration);
    EXPECT_EQ(storedRecord().failure, setup->issue());
    // The phase stays where the error happened and the operation remains pending, so the action
    // offered is a retry.
    EXPECT_EQ(storedRecord().pending->phase, Phase::unregistering);
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::retry);
    EXPECT_EQ(afterRemovals, 1);
}

TEST_F(LidWakeSetupManagementTest, APauseThatFailsEndsTheReinstallWithARegistrationIssue) {
    installHealthy();
    // Replaced before the launch, as that is when the setup is created. The pause it breaks is the
    // one between unregistering and registering.
    wait = [](double) -> runtime::Task<void> { throw std::runtime_error("The pause was cut short."); };
    launchWithHooks();
    repair();
    EXPECT_EQ(setup->issue(), SetupIssue::make(SetupIssueKind::registration, SetupIssueStage::registering,
                                               "The pause was cut short."));
    // This issue is held by the setup alone; a refused registration, by contrast, is stored in the
    // record as well.
    EXPECT_FALSE(storedRecord().failure);
    EXPECT_EQ(service->count("register"), 0u);
    EXPECT_EQ(afterRemovals, 1);
}

TEST_F(LidWakeSetupManagementTest, TurningOffDuringTheReinstallPauseRegistersNothing) {
    installHealthy();
    launchWithHooks();
    runtime::TaskHandle repairing = start(setup->runOperation(setup->repairOperation()));
    // The old service is already gone and the repair sits in its 0.5 s pause, so the request is
    // turned off between the two halves of the reinstall.
    ASSERT_EQ(service->count("unregister"), 1u);
    start(setup->setRequested(false));
    executor.advance(0.5);
    EXPECT_TRUE(repairing.isDone());
    EXPECT_EQ(service->count("register"), 0u);
    EXPECT_EQ(afterRemovals, 1);
    EXPECT_FALSE(setup->isUpdating());
    // The unfinished reinstall stays in the record, although nothing is registered now.
    EXPECT_EQ(storedRecord().pending->phase, Phase::registering);
}

TEST_F(LidWakeSetupManagementTest, TurningOffDuringARegisterRetryStopsTheLoop) {
    installHealthy();
    storeRequested(true);
    launchWithHooks();
    service->registerErrors = {serviceManagementError(1)};
    runtime::TaskHandle repairing = start(setup->runOperation(setup->repairOperation()));
    // The pause ends, the first attempt fails and the wait of 1 s before the second begins.
    // Turning off during that wait ends the loop when the second is over.
    executor.advance(0.5);
    ASSERT_EQ(service->count("register"), 1u);
    start(setup->setRequested(false));
    executor.advance(1);
    EXPECT_TRUE(repairing.isDone());
    EXPECT_EQ(service->count("register"), 1u);
    // The error of the first attempt would have been retried, so it does not become an issue when
    // the loop is given up.
    EXPECT_FALSE(setup->issue());
    EXPECT_FALSE(setup->isUpdating());
}

TEST_F(LidWakeSetupManagementTest, TurningOffDuringTheFinalHealthCheckAppliesNoSuccess) {
    launchWithHooks();
    service->approved = true;
    // Holding the check leaves the operation waiting for its answer, so the request can be turned
    // off between question and answer.
    service->holdChecks = true;
    runtime::TaskHandle enabling = start(setup->setRequested(true));
    ASSERT_TRUE(service->heldCheck);
    start(setup->setRequested(false));
    service->answerCheck();
    executor.runUntilIdle();
    EXPECT_TRUE(enabling.isDone());
    EXPECT_EQ(setup->state(), State::unavailable);
    // The check passes, but its result is no longer wanted: no healthy stamp is stored and the
    // operation stays in its verifying phase.
    EXPECT_FALSE(storedRecord().lastHealthyStamp);
    EXPECT_EQ(storedRecord().pending->phase, Phase::verifying);
}

TEST_F(LidWakeSetupManagementTest, TheFinalHealthCheckFailureIsRecordedEvenAfterTurningOff) {
    launchWithHooks();
    service->approved = true;
    service->holdChecks = true;
    start(setup->setRequested(true));
    start(setup->setRequested(false));
    // In contrast to a success, which is dropped once the feature is off, a failure is still
    // recorded in both the setup and the stored record.
    service->answerCheck(connectionError(Kind::invalidIdentity));
    executor.runUntilIdle();
    EXPECT_EQ(setup->issue()->kind, SetupIssueKind::invalidInstallation);
    EXPECT_EQ(setup->issue()->stage, SetupIssueStage::verifying);
    EXPECT_EQ(storedRecord().failure, setup->issue());
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::none);
}

TEST_F(LidWakeSetupManagementTest, VerificationRetriesAnUnreachableDaemonTwiceWithinTwelveSeconds) {
    struct Case {
        const char* what;
        // The answers in the order they are given; a null pointer is a check that passes.
        std::vector<std::exception_ptr> checks;
        // Seconds that pass while the first check is held. With 12 the time for retries is used
        // up, so even a time-out, otherwise retried, is final.
        double delayBeforeFirstAnswer;
        std::size_t checksMade;
        bool ready;
    };
    const Case cases[] = {
        {"third check passes",
         {connectionError(Kind::unavailable), connectionError(Kind::timedOut), nullptr},
         0,
         3,
         true},
        {"three unreachable checks",
         {connectionError(Kind::unavailable), connectionError(Kind::unavailable),
          connectionError(Kind::unavailable)},
         0,
         3,
         false},
        {"other errors are recorded at once", {connectionError(Kind::incompatible)}, 0, 1, false},
        {"no retry once twelve seconds have passed", {connectionError(Kind::timedOut)}, 12, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one fixture, so each starts from an empty record, an unregistered
        // service and an empty list of calls; the count of checks below is then that of this case
        // alone.
        storeRecord(Record());
        storeRequested(true);
        service->registered = false;
        service->approved = true;
        service->calls.clear();
        service->holdChecks = true;
        launchWithHooks();
        runtime::TaskHandle enabling = start(setup->setRequested(true));
        for (std::size_t answer = 0; answer < c.checks.size(); ++answer) {
            ASSERT_TRUE(service->heldCheck);
            if (answer == 0)
                executor.advance(c.delayBeforeFirstAnswer);
            service->answerCheck(c.checks[answer]);
            executor.runUntilIdle();
            // A retry waits for a second: right after an answer no check is held, and after the
            // second the loop finds the next one. In the first case the checks are thus made at 0,
            // 1 and 2 s.
            if (answer + 1 < c.checks.size()) {
                EXPECT_FALSE(service->heldCheck);
                executor.advance(1);
            }
        }
        EXPECT_TRUE(enabling.isDone());
        EXPECT_EQ(service->count("check"), c.checksMade);
        EXPECT_EQ(setup->state() == State::ready, c.ready);
        EXPECT_EQ(storedRecord().failure.has_value(), !c.ready);
    }
}

TEST_F(LidWakeSetupManagementTest, QuittingMidReinstallKeepsTheOperationForTheNextLaunch) {
    installHealthy();
    launchWithHooks();
    runtime::TaskHandle repairing = start(setup->runOperation(setup->repairOperation()));
    // The quit falls into the pause after the unregistration, the point where the service is gone
    // and its replacement not yet registered.
    setup->setTerminating(true);
    setup->incrementGeneration();
    executor.advance(0.5);
    EXPECT_TRUE(repairing.isDone());
    EXPECT_EQ(service->count("register"), 0u);
    const auto pending = storedRecord().pending;
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->phase, Phase::registering);
    EXPECT_EQ(pending->intent, Intent::explicitRepair);

    launchWithHooks();
    refresh();
    // The calls are not cleared between the launches, so this one registration is the resumed one.
    // The refresh carries on from the stored phase without a new repair being asked for.
    EXPECT_EQ(service->count("register"), 1u);
    expectReadyAndHealthy();
}

TEST_F(LidWakeSetupManagementTest, ARemovalClearsTheRecordTheRequestAndTheIssue) {
    installHealthy();
    Record record = storedRecord();
    // The extra stamp here and the issue below give the removal something to clear, so the
    // comparison with an empty record means more.
    record.automaticAttemptedStamp = kStamp;
    storeRecord(record);
    launchWithHooks();
    setup->recordIssue(SetupIssue::make(SetupIssueKind::timedOut, SetupIssueStage::verifying));
    const int generation = setup->generation();
    remove();
    // A removal neither validates nor checks the service.
    EXPECT_EQ(service->calls, std::vector<std::string>{"unregister"});
    EXPECT_EQ(askedIntents, std::vector<HelperRegistrationIntent>{Intent::removal});
    EXPECT_EQ(storedRecord(), Record());
    EXPECT_FALSE(setup->isRequested());
    // The request is stored as false, not deleted from the defaults.
    EXPECT_EQ(real.objectForKey(LidWakeSetup::kRequestedKey), platform::PropertyValue(false));
    EXPECT_FALSE(setup->issue());
    EXPECT_EQ(setup->state(), State::notInstalled);
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::retry);
    EXPECT_EQ(setup->generation(), generation + 1);
    EXPECT_EQ(afterRemovals, 1);
    EXPECT_FALSE(setup->isUpdating());
}

TEST_F(LidWakeSetupManagementTest, TurningOnAfterAFailedRemovalKeepsTheServiceAndTheRequest) {
    struct Case {
        const char* what;
        /// The person turns the feature off before turning it on.
        bool offFirst;
        /// The application is launched again in between, showing what the refresh finds.
        bool relaunch;
        // Read only in the case that relaunches; the value in the other two has no effect.
        State shownAfterRelaunch;
    };
    const Case cases[] = {
        {"at once", false, false, State::notInstalled},
        {"off and on again", true, false, State::notInstalled},
        {"after a relaunch that showed the service ready", true, true, State::ready},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        installHealthy();
        launchWithHooks();
        // The failed removal leaves the request on and the removal pending. The later steps must
        // not pick that removal up again.
        service->unregisterError = serviceManagementError(7);
        remove();
        ASSERT_TRUE(setup->isRequested());
        ASSERT_TRUE(storedRecord().pending);
        ASSERT_EQ(storedRecord().pending->intent, Intent::removal);
        // From here on an unregistration would succeed, so one that came from the pending removal
        // would show in the emptied list of calls.
        service->unregisterError = nullptr;
        service->calls.clear();
        askedIntents.clear();

        if (c.offFirst)
            run(setup->setRequested(false));
        if (c.relaunch) {
            launchWithHooks();
            refresh();
            EXPECT_EQ(setup->state(), c.shownAfterRelaunch);
            // The refresh reports what it finds but does not carry the pending removal on.
            EXPECT_EQ(service->count("unregister"), 0u);
        }
        run(setup->setRequested(true));

        EXPECT_EQ(service->count("unregister"), 0u);
        EXPECT_TRUE(askedIntents.empty());
        EXPECT_EQ(service->status(), S::enabled);
        EXPECT_TRUE(setup->isRequested());
        EXPECT_EQ(real.objectForKey(LidWakeSetup::kRequestedKey), platform::PropertyValue(true));
        expectReadyAndHealthy();

        // Nothing of the removal is left for a later launch either.
        launchWithHooks();
        refresh();
        EXPECT_EQ(service->count("unregister"), 0u);
        EXPECT_EQ(setup->state(), State::ready);
        EXPECT_TRUE(setup->isRequested());
    }
}

TEST_F(LidWakeSetupManagementTest, ARepairAfterAFailedRemovalReinstallsTheService) {
    installHealthy();
    launchWithHooks();
    service->unregisterError = serviceManagementError(7);
    remove();
    service->unregisterError = nullptr;
    service->calls.clear();
    askedIntents.clear();

    // The request is still on and was not set again, so the refresh shows the stored failure of
    // the removal and offers a reinstall.
    launchWithHooks();
    refresh();
    EXPECT_EQ(setup->state(), State::unavailable);
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::reinstall);
    EXPECT_EQ(setup->issue()->stage, SetupIssueStage::unregistering);

    repair();
    EXPECT_EQ(service->calls,
              (std::vector<std::string>{"validate", "unregister", "validate", "register", "check"}));
    // The repair takes the place of the pending removal: the hook is asked with the repair's own
    // intent, and the service ends up registered again.
    EXPECT_EQ(askedIntents, std::vector<HelperRegistrationIntent>{Intent::explicitRepair});
    EXPECT_TRUE(setup->isRequested());
    expectReadyAndHealthy();
}

TEST_F(LidWakeSetupManagementTest, ARemovalAsksTheCoordinatorFirst) {
    struct Case {
        const char* what;
        RemovalPreparation preparation;
        bool confirmed;
        // Also decides the other expectations: no issue means that the removal went ahead, cleared
        // the request and left nothing installed.
        std::optional<SetupIssue> issue;
    };
    // A confirmation outweighs only the unknown answer. A blocked removal stays blocked with or
    // without it, and the confirmation is spent in all four cases.
    const Case cases[] = {
        {"blocked", RemovalPreparation::blocked("Lease held"), false,
         SetupIssue::make(SetupIssueKind::cleanup, SetupIssueStage::cleanup, "Lease held")},
        {"blocked although confirmed", RemovalPreparation::blocked("Lease held"), true,
         SetupIssue::make(SetupIssueKind::cleanup, SetupIssueStage::cleanup, "Lease held")},
        {"unknown", RemovalPreparation::remoteUnknown("Cannot tell"), false,
         SetupIssue::make(SetupIssueKind::remoteUnknown, SetupIssueStage::cleanup, "Cannot tell")},
        {"unknown but confirmed", RemovalPreparation::remoteUnknown("Cannot tell"), true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        installHealthy();
        service->calls.clear();
        launchWithHooks();
        afterRemovals = 0;
        preparation = c.preparation;
        setup->setExplicitRepairConfirmed(c.confirmed);
        remove();
        EXPECT_EQ(setup->issue(), c.issue);
        // A removal that is refused stores no failure, unlike a blocked repair.
        EXPECT_FALSE(storedRecord().failure);
        EXPECT_EQ(service->count("unregister"), c.issue ? 0u : 1u);
        EXPECT_EQ(setup->isRequested(), c.issue.has_value());
        EXPECT_EQ(setup->state(), c.issue ? State::unavailable : State::notInstalled);
        EXPECT_EQ(afterRemovals, 1);
        EXPECT_FALSE(setup->explicitRepairConfirmed());
    }
}

TEST_F(LidWakeSetupManagementTest, ARemovalOutsideApplicationsOnlyRecordsTheIssue) {
    installHealthy();
    // The location is checked before anything else, so the hook is not asked, the generation does
    // not move and the service receives no call.
    service->inApplications = false;
    launchWithHooks();
    remove();
    EXPECT_EQ(setup->issue(),
              SetupIssue::make(SetupIssueKind::installationLocation, SetupIssueStage::cleanup));
    EXPECT_EQ(afterRemovals, 0);
    EXPECT_TRUE(askedIntents.empty());
    EXPECT_FALSE(setup->isUpdating());
    EXPECT_EQ(setup->generation(), 0);
    EXPECT_TRUE(service->calls.empty());
}

TEST_F(LidWakeSetupManagementTest, ASlowUnregistrationIsReportedUntilItEndsEitherWay) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing" : "succeeding");
        installHealthy();
        service->holdUnregister = true;
        service->unregisterError = fails ? serviceManagementError(7) : nullptr;
        launchWithHooks();
        runtime::TaskHandle removing = start(setup->runOperation(setup->removeServiceOperation()));
        ASSERT_TRUE(service->heldUnregister);
        // The wait is reported from 15 s on: 14.9 s is still short of it and 0.1 s more reaches
        // it. The further 60 s show that the report stays and that no limit ends the
        // unregistration.
        executor.advance(14.9);
        EXPECT_FALSE(setup->isWaitingForSystem());
        executor.advance(0.1);
        EXPECT_TRUE(setup->isWaitingForSystem());
        EXPECT_TRUE(setup->isBusy());
        executor.advance(60);
        EXPECT_TRUE(setup->isWaitingForSystem());

        service->answerUnregister();
        executor.runUntilIdle();
        EXPECT_TRUE(removing.isDone());
        EXPECT_FALSE(setup->isWaitingForSystem());
        // Only a successful removal clears the request; a failed one keeps it, along with the
        // pending removal.
        EXPECT_EQ(setup->isRequested(), fails);
        if (fails) {
            EXPECT_EQ(setup->issue()->stage, SetupIssueStage::unregistering);
            EXPECT_EQ(storedRecord().pending->intent, Intent::removal);
        } else {
            EXPECT_EQ(storedRecord(), Record());
        }
    }
}

TEST_F(LidWakeSetupManagementTest, AQuickUnregistrationIsNeverReportedAsSlow) {
    installHealthy();
    launchWithHooks();
    remove();
    // Well past the 15 s after which a wait is reported. No armed timer may remain, or it would
    // wake the executor for a removal that has long ended.
    executor.advance(30);
    EXPECT_FALSE(setup->isWaitingForSystem());
    EXPECT_EQ(executor.armedTimerCount(), 0u);
}

TEST_F(LidWakeSetupManagementTest, ARemovalStopsWhenItsRecordCannotBeWritten) {
    installHealthy();
    launchWithHooks();
    // Returning no value drops the write of the registration record, while all other keys are
    // written unchanged.
    defaults.alterWrite = [](std::string_view key, const platform::PropertyValue& value) {
        return key == HelperRegistrationStore::kDefaultsKey ? std::nullopt
                                                            : std::optional<platform::PropertyValue>(value);
    };
    remove();
    EXPECT_FALSE(setup->store().isWritable());
    // The removal has to be on record before the service is touched, so a failed write leaves both
    // the service and the request as they were.
    EXPECT_TRUE(service->calls.empty());
    EXPECT_TRUE(setup->isRequested());
    EXPECT_EQ(afterRemovals, 1);
    EXPECT_EQ(setup->issue(), SetupIssue::make(SetupIssueKind::unknown, SetupIssueStage::cleanup,
                                               "The helper registration record could not be saved."));
    EXPECT_EQ(errors(),
              std::vector<std::string>{"Helper issue kind=unknown stage=cleanup domain=none code=0"});
}

}  // namespace
}  // namespace zavrino::testing
