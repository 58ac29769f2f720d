/*
 * Drives a LidWakeSetup from launch through refresh, reconcile, repair and removal, and checks its
 * public state, the stored record, the service calls and the log lines against each other. Stored
 * values, and mostly the service script, are put in place before launch(), because launch() builds
 * a new setup from what the defaults hold at that moment. Operations run as tasks on the manual
 * executor: start() runs only what is due now and can leave a task suspended, while run() and the
 * helpers built on it let time pass until the task is done.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "ErrorChain.hpp"
#include "LidWakeSetupTestFixture.hpp"
#include "runtime/ObservationTracking.hpp"

namespace zavrino::testing {
namespace {

class LidWakeSetupTest : public LidWakeSetupTestFixture {};

TEST_F(LidWakeSetupTest, StartsNotInstalledAndReadsTheRequest) {
    storeRequested(true);
    launch();
    EXPECT_EQ(setup->state(), State::notInstalled);
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::none);
    EXPECT_TRUE(setup->isRequested());
    EXPECT_FALSE(setup->isBusy() || setup->isUpdating() || setup->isWaitingForSystem());
    EXPECT_FALSE(setup->issue());
    EXPECT_EQ(setup->generation(), 0);
    EXPECT_FALSE(setup->operationTask());
    EXPECT_TRUE(service->calls.empty());

    // The setup already launched is not asked again; a second launch() replaces it, and the new
    // one reads the changed preference.
    storeRequested(false);
    EXPECT_FALSE(launch().isRequested());
}

// Pins the asymmetry of setRequested during a running operation. Turning on is ignored:
// preference, stored value and generation stay as they were. Turning off raises the generation
// even though the preference was already off, and that makes the running operation's result stale.
// The generation goes 0, 0, 1 and then 2 once turning on is accepted.
TEST_F(LidWakeSetupTest, TurningOnWhileAnOperationRunsChangesNothingTurningOffAlwaysTakesEffect) {
    installHealthy();
    // Must follow installHealthy(), which stores the preference as on.
    storeRequested(false);
    launch();
    // A held check keeps the refresh suspended in the middle, so the calls below meet a busy
    // setup. start() is needed here, as run() would insist that the task finishes.
    service->holdChecks = true;
    runtime::TaskHandle refreshing = start(setup->runOperation(setup->refreshOperation()));
    ASSERT_TRUE(setup->isBusy());
    ASSERT_TRUE(service->heldCheck);

    start(setup->setRequested(true));
    EXPECT_FALSE(setup->isRequested());
    EXPECT_EQ(setup->generation(), 0);
    EXPECT_EQ(real.objectForKey(LidWakeSetup::kRequestedKey), platform::PropertyValue(false));

    start(setup->setRequested(false));
    EXPECT_FALSE(setup->isRequested());
    EXPECT_EQ(setup->generation(), 1);

    // The running refresh finds the generation changed and applies nothing; the service stays registered.
    service->answerCheck();
    executor.runUntilIdle();
    EXPECT_TRUE(refreshing.isDone());
    EXPECT_EQ(setup->state(), State::notInstalled);
    EXPECT_TRUE(service->registered);
    EXPECT_EQ(service->count("unregister"), 0u);

    // Once nothing runs, turning on reconciles.
    service->holdChecks = false;
    start(setup->setRequested(true));
    EXPECT_TRUE(setup->isRequested());
    EXPECT_EQ(setup->generation(), 2);
    EXPECT_EQ(real.objectForKey(LidWakeSetup::kRequestedKey), platform::PropertyValue(true));
    EXPECT_EQ(setup->state(), State::ready);
}

// An operation that meets a busy setup is dropped, not queued. Its task finishes at once, and the
// count of checks is still 1 after the first operation has ended, so nothing was kept for later.
TEST_F(LidWakeSetupTest, ASecondOperationIsDroppedWhileOneRuns) {
    installHealthy();
    launch();
    service->holdChecks = true;
    runtime::TaskHandle first = start(setup->runOperation(setup->refreshOperation()));
    ASSERT_TRUE(service->heldCheck);

    runtime::TaskHandle second = start(setup->runOperation(setup->reconcileOperation()));
    EXPECT_TRUE(second.isDone());
    EXPECT_TRUE(setup->isBusy());
    EXPECT_EQ(service->count("check"), 1u);

    // Time moves while the check is still held, so the 1.5 seconds belong to the first operation
    // and appear as its duration in the finish line.
    clock.advance(1.5);
    service->answerCheck();
    executor.runUntilIdle();
    EXPECT_TRUE(first.isDone());
    EXPECT_FALSE(setup->isBusy());
    EXPECT_FALSE(setup->operationTask());
    EXPECT_EQ(setup->state(), State::ready);
    EXPECT_EQ(service->count("check"), 1u);
    EXPECT_EQ(sink->messages().back(),
              "Helper management finished build=42 phase=complete duration=1.5 seconds");
}

// Nothing approves the service here, so the operation ends while approval is outstanding and the
// line names phase=registering instead of complete. The clock never moves, hence a duration of 0.
TEST_F(LidWakeSetupTest, TheFinishLineNamesThePhaseTheOperationLeft) {
    launch();
    start(setup->setRequested(true));
    ASSERT_EQ(setup->state(), State::needsApproval);
    EXPECT_EQ(sink->messages().back(),
              "Helper management finished build=42 phase=registering duration=0 seconds");
}

// Each refresh writes one finish line, and only its level varies: notice when the outcome differs
// from that of the refresh before, debug when it is the same. The seven steps share one setup and
// build on each other, so their order matters; the first counts as a change because no refresh
// came before it.
TEST_F(LidWakeSetupTest, TheFinishLineIsLoggedAtTheDefaultLevelOncePerChange) {
    // While the service waits, the heartbeat and the settings refresh every few seconds.
    installHealthy();
    // The forced status takes precedence over the registered and approved flags that
    // installHealthy() set; resetting it in the "started" step lets those flags count again.
    service->forcedStatus = S::requiresApproval;
    launch();
    struct Step {
        const char* what;
        std::function<void()> change;
        bool logged;
    };
    const Step steps[] = {
        {"waiting for the administrator", [] {}, true},
        {"still waiting", [] {}, false},
        {"waiting yet", [] {}, false},
        {"started", [this] { service->forcedStatus.reset(); }, true},
        {"still running", [] {}, false},
        {"a daemon of the wrong identity",
         [this] { service->laterChecks = connectionError(Kind::invalidIdentity); }, true},
        {"still of the wrong identity", [] {}, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Cleared before the refresh, so the levels gathered below belong to this step alone.
        sink->clear();
        step.change();
        refresh();
        std::vector<platform::LogLevel> levels;
        for (const auto& line : sink->lines()) {
            // Finding the text at position 0 is a prefix test, which leaves the duration at the
            // end of the line out of the comparison.
            if (line.message.rfind("Helper management finished build=42 phase=complete", 0) == 0)
                levels.push_back(line.level);
        }
        // Comparing with a list of one element checks the level and also that exactly one finish
        // line was written.
        EXPECT_EQ(levels, std::vector<platform::LogLevel>{step.logged ? platform::LogLevel::notice
                                                                      : platform::LogLevel::debug});
    }
}

// Clearing an issue that is not there and recording one equal to the current issue must not
// notify, or observers would update for nothing. The executor is drained before each count is
// read, so a notification still queued there is not missed.
TEST_F(LidWakeSetupTest, ObservablePropertiesNotifyOnlyOnRealChanges) {
    launch();
    int changes = 0;
    auto track = [&] {
        return runtime::withObservationTracking(
            [&] {
                (void)setup->issue();
                (void)setup->state();
                (void)setup->recoveryAction();
            },
            [&] { ++changes; });
    };
    auto tracking = track();
    setup->clearIssue();
    setup->recordIssue(std::nullopt);
    executor.runUntilIdle();
    EXPECT_EQ(changes, 0);

    const SetupIssue issue = SetupIssue::make(SetupIssueKind::unknown, SetupIssueStage::inspecting);
    setup->recordIssue(issue);
    executor.runUntilIdle();
    EXPECT_EQ(changes, 1);
    // Tracking reports one change and is then used up, so it is set up again; otherwise the count
    // would stay at 1 whatever the repeated recordIssue did.
    tracking = track();
    setup->recordIssue(issue);
    executor.runUntilIdle();
    EXPECT_EQ(changes, 1);
}

// The state follows the service status alone: notRegistered and notFound give notInstalled,
// requiresApproval gives needsApproval, and enabled gives unavailable. The remedy follows the
// error, and for unavailable and timedOut also the number of transient failures: with 0 the action
// is retry, with 2 it is reinstall. A service management error stays at retry even with 2.
TEST_F(LidWakeSetupTest, RecordFailureTakesTheStateFromTheStatusAndTheRemedyFromTheError) {
    struct Case {
        platform::ServiceStatus status;
        std::exception_ptr error;
        int transientFailures;
        State state;
        RecoveryAction action;
        SetupIssueKind kind;
    };
    using S = platform::ServiceStatus;
    const Case cases[] = {
        {S::notRegistered, connectionError(Kind::unavailable), 0, State::notInstalled, RecoveryAction::retry,
         SetupIssueKind::unavailable},
        {S::notFound, connectionError(Kind::timedOut), 0, State::notInstalled, RecoveryAction::retry,
         SetupIssueKind::timedOut},
        {S::enabled, connectionError(Kind::incompatible), 0, State::unavailable, RecoveryAction::reinstall,
         SetupIssueKind::incompatible},
        {S::requiresApproval, connectionError(Kind::signatureRejected), 0, State::needsApproval,
         RecoveryAction::reinstall, SetupIssueKind::signatureRejected},
        {S::enabled, connectionError(Kind::identityUnavailable), 0, State::unavailable,
         RecoveryAction::reinstall, SetupIssueKind::identityUnavailable},
        {S::enabled, connectionError(Kind::invalidIdentity), 0, State::unavailable, RecoveryAction::none,
         SetupIssueKind::invalidInstallation},
        {S::enabled, connectionError(Kind::invalidInstallation), 0, State::unavailable, RecoveryAction::none,
         SetupIssueKind::invalidInstallation},
        {S::enabled, connectionError(Kind::unavailable), 2, State::unavailable, RecoveryAction::reinstall,
         SetupIssueKind::unavailable},
        {S::enabled, connectionError(Kind::timedOut), 2, State::unavailable, RecoveryAction::reinstall,
         SetupIssueKind::timedOut},
        {S::enabled, serviceManagementError(1), 2, State::unavailable, RecoveryAction::retry,
         SetupIssueKind::registration},
        {S::enabled, std::make_exception_ptr(std::runtime_error("boom")), 0, State::unavailable,
         RecoveryAction::retry, SetupIssueKind::unknown},
    };
    for (const auto& c : cases) {
        // The distance from the start of the array is the index of the row, which names the
        // failing case in the output.
        SCOPED_TRACE(static_cast<int>(&c - cases));
        service->forcedStatus = c.status;
        installHealthy();
        // A fresh setup for every row, so that transient failures counted for one row do not carry
        // over into the next.
        launch();
        // The health checks of refreshes count the transient failures.
        service->laterChecks = connectionError(Kind::unavailable);
        for (int failure = 0; failure < c.transientFailures; ++failure)
            refresh();
        service->laterChecks = nullptr;
        ASSERT_EQ(setup->transientFailures(), c.transientFailures);
        try {
            // Rethrowing turns the stored pointer back into a reference with its dynamic type
            // intact, and recordFailure needs that type to tell the kinds of error apart.
            std::rethrow_exception(c.error);
        } catch (const std::exception& error) {
            setup->recordFailure(error, SetupIssueStage::verifying);
        }
        EXPECT_EQ(setup->state(), c.state);
        EXPECT_EQ(setup->recoveryAction(), c.action);
        ASSERT_TRUE(setup->issue());
        EXPECT_EQ(setup->issue()->kind, c.kind);
        EXPECT_EQ(setup->issue()->stage, SetupIssueStage::verifying);
        // The issue on show and the one in the stored record must be equal, so that the next
        // launch finds the same failure.
        EXPECT_EQ(storedRecord().failure, setup->issue());
    }
}

// The domain, code and message of the platform error go into the issue unchanged. No remedy is
// offered for this failure, and unlike recordIssue this path writes no error-level line.
TEST_F(LidWakeSetupTest, AFailedSignatureCheckIsStoredAndShownWithoutALogLine) {
    launch();
    service->signatureError =
        std::make_exception_ptr(platform::PlatformError("NSOSStatusErrorDomain", -67050, "Rejected"));
    EXPECT_FALSE(setup->validateInstallation(SetupIssueStage::preparing));
    const SetupIssue expected{SetupIssueKind::invalidInstallation,
                              SetupIssueStage::preparing,
                              "NSOSStatusErrorDomain",
                              -67050,
                              "Rejected",
                              {}};
    EXPECT_EQ(setup->issue(), expected);
    EXPECT_EQ(storedRecord().failure, expected);
    EXPECT_EQ(setup->state(), State::unavailable);
    EXPECT_EQ(setup->recoveryAction(), RecoveryAction::none);
    EXPECT_TRUE(errors().empty());

    service->signatureError = nullptr;
    EXPECT_TRUE(setup->validateInstallation(SetupIssueStage::preparing));
}

// The log line carries kind, stage, domain and code but not the detail text "Lease held". A
// missing domain is written as "none" and a missing code as 0. Clearing adds no third line.
TEST_F(LidWakeSetupTest, RecordIssueLogsEveryIssueAndNilClearsSilently) {
    launch();
    SetupIssue issue = SetupIssue::make(SetupIssueKind::cleanup, SetupIssueStage::cleanup, "Lease held");
    setup->recordIssue(issue);
    issue.domain = "SMAppServiceErrorDomain";
    issue.code = 7;
    setup->recordIssue(issue);
    setup->recordIssue(std::nullopt);
    EXPECT_FALSE(setup->issue());
    EXPECT_EQ(errors(),
              (std::vector<std::string>{
                  "Helper issue kind=cleanup stage=cleanup domain=none code=0",
                  "Helper issue kind=cleanup stage=cleanup domain=SMAppServiceErrorDomain code=7"}));
    EXPECT_FALSE(storedRecord().failure);
}

TEST_F(LidWakeSetupTest, ClearIssueDropsTheStoredFailureAndTheOlderKeyOnlyWhenWritable) {
    Record record;
    record.failure = SetupIssue::make(SetupIssueKind::timedOut, SetupIssueStage::verifying);
    storeRecord(record);
    real.set("old", HelperRegistrationStore::kLegacyFailureKey);
    launch();
    refresh();
    ASSERT_TRUE(setup->issue());
    setup->clearIssue();
    EXPECT_FALSE(setup->issue());
    EXPECT_FALSE(storedRecord().failure);
    EXPECT_FALSE(real.objectForKey(HelperRegistrationStore::kLegacyFailureKey));

    // A damaged record keeps its failure.
    real.set(platform::PropertyData{'{'}, HelperRegistrationStore::kDefaultsKey);
    // The lone brace stored above is no complete record, so the failure expected below cannot come
    // from the stored bytes; the store supplies it when it reads them. As such a store is not
    // writable, clearIssue() must leave the older key in place too.
    real.set("old", HelperRegistrationStore::kLegacyFailureKey);
    launch();
    setup->clearIssue();
    EXPECT_TRUE(setup->store().record().failure);
    EXPECT_TRUE(real.objectForKey(HelperRegistrationStore::kLegacyFailureKey));
}

// Covers a store that was writable at launch and lost that during use, so no stored failure
// explains why actions do nothing. All four entry points must then show the same issue, log it
// once, leave the service alone and end idle.
TEST_F(LidWakeSetupTest, AStoreThatTurnedReadOnlyWithoutAFailureShowsAndLogsWhyNothingHappens) {
    struct Case {
        const char* what;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"turning on", [this] { run(setup->setRequested(true)); }},
        {"trying again", [this] { reconcile(); }},
        {"repairing", [this] { repair(); }},
        {"removing", [this] { remove(); }},
    };
    const SetupIssue unsaved = SetupIssue::make(SetupIssueKind::unknown, SetupIssueStage::cleanup,
                                                "The helper registration record could not be saved.");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With a registered and approved service the actions would have something to do, so the
        // empty call list below shows that they were refused.
        service->registered = true;
        service->approved = true;
        real.removeObject(HelperRegistrationStore::kDefaultsKey);
        // Lifts the dropping of writes left by the previous case; it has to happen before launch()
        // so that each setup starts with a writable store.
        defaults.alterWrite = {};
        launch();
        // From here on the defaults drop every write of the record, and the next one finds out.
        defaults.alterWrite = [](std::string_view key, const platform::PropertyValue& value) {
            return key == HelperRegistrationStore::kDefaultsKey
                       ? std::nullopt
                       : std::optional<platform::PropertyValue>(value);
        };
        setup->clearIssue();
        ASSERT_FALSE(setup->store().isWritable());
        ASSERT_FALSE(setup->store().record().failure);
        service->calls.clear();
        sink->clear();

        c.act();

        EXPECT_EQ(setup->issue(), unsaved);
        EXPECT_EQ(errors(),
                  std::vector<std::string>{"Helper issue kind=unknown stage=cleanup domain=none code=0"});
        EXPECT_TRUE(service->calls.empty());
        EXPECT_EQ(setup->state(), State::notInstalled);
        EXPECT_FALSE(setup->isBusy());
    }
}

// The detail comes first, then "domain (code)", then the underlying chain joined by arrows. Domain
// and code appear only as a pair, so domain "D" without a code leaves just "Refused". If nothing
// remains, as with an empty detail and no chain, the result is no value instead of an empty
// string.
TEST_F(LidWakeSetupTest, IssueDetailsPutDetailCodeAndChainOnLinesOfTheirOwn) {
    launch();
    struct Case {
        std::optional<std::string> detail;
        std::optional<std::string> domain;
        std::optional<std::int64_t> code;
        std::vector<std::string> underlying;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"Refused",
         "SMAppServiceErrorDomain",
         1,
         {"NSPOSIXErrorDomain/1", "A/-2"},
         "Refused\nSMAppServiceErrorDomain (1)\nNSPOSIXErrorDomain/1 \xE2\x86\x92 A/-2"},
        {std::nullopt, "SMAppServiceErrorDomain", 1, {"A/1"}, "SMAppServiceErrorDomain (1)\nA/1"},
        {"Refused", std::nullopt, std::nullopt, {"A/1"}, "Refused\nA/1"},
        {"Refused", "D", std::nullopt, {}, "Refused"},
        {std::nullopt, std::nullopt, std::nullopt, {"A/1"}, "\nA/1"},
        {std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt},
        {"", std::nullopt, std::nullopt, {}, std::nullopt},
    };
    EXPECT_FALSE(setup->issueDetails());
    for (const auto& c : cases) {
        // SetupIssue takes domain and code before the detail, while Case lists the detail first.
        // Detail and domain have the same type, so swapping them would still compile.
        setup->recordIssue(SetupIssue{SetupIssueKind::registration, SetupIssueStage::registering, c.domain,
                                      c.code, c.detail, c.underlying});
        EXPECT_EQ(setup->issueDetails(), c.expected) << c.expected.value_or("(none)");
    }
    EXPECT_FALSE(setup->issueIsRemoteUnknown());
    setup->recordIssue(SetupIssue::make(SetupIssueKind::remoteUnknown, SetupIssueStage::cleanup));
    EXPECT_TRUE(setup->issueIsRemoteUnknown());
}

}  // namespace
}  // namespace zavrino::testing
