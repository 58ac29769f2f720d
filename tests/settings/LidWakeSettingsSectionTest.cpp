/*
 * Works the settings section for the background service with simulated clicks and keys, and checks
 * the texts, buttons and alerts that come of it. A test first brings the setup and the coordinator
 * into a state through the fixture's helpers, then calls show(), which builds the section over
 * them. Work queued on the executor waits for settle() or executor.advance(), so a test can look
 * at the moment between a click and its effect. Answers are queued with alerts.choose() before the
 * click that raises the alert, and alerts.shown() tells afterwards what was asked. Side effects
 * are measured with refreshes(), the scripted service's calls and the recorded confirmations.
 */
#include "app/setup/settings/LidWakeSettingsSection.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "../lidwake/LidWakeCoordinatorTestFixture.hpp"
#include "ScriptedAlertPresenter.hpp"
#include "SettingsEnvironmentFixture.hpp"
#include "SettingsTestSupport.hpp"
#include "app/settings/AdvancedSettingsView.hpp"
#include "platform/ServiceManagementError.hpp"
#include "platform/qt/DisclosureGroup.hpp"
#include "platform/qt/GroupedForm.hpp"
#include "platform/qt/Switch.hpp"
#include "platform/qt/SymbolImage.hpp"
#include "platform/qt/TextStyle.hpp"

namespace zavrino {
namespace {

using Preparation = LidWakeSetup::RemovalPreparation;
using SetupState = LidWakeSetup::State;

/// The section over the real setup (a scripted service behind it) and the real coordinator (a scripted
/// lease client behind it), on the manual executor; alerts are answered by script.
class LidWakeSettingsSectionTest : public testing::LidWakeCoordinatorTestFixture {
  protected:
    // The section goes first and the executor is drained after it, both while services, alerts and
    // confirmations still exist, since members are destroyed only after this body. Work left in
    // the queue, such as prepare(), may hold a plain pointer to the test.
    ~LidWakeSettingsSectionTest() override {
        section.reset();
        executor.runUntilIdle();
    }

    // Builds a new section on each call, so the returned reference and any child taken from it
    // last only until the next show() or section.reset(). The closing settle() lets the refresh
    // that showing starts run before the test looks.
    LidWakeSettingsSection& show() {
        // A test that has already made the coordinator and brought it into a state, such as the
        // failed one behind "Try Again", keeps it; making another here would lose that state.
        if (!coordinator)
            make();
        section = std::make_unique<LidWakeSettingsSection>(setup, coordinator, services, alerts, executor);
        section->resize(440, section->sizeHint().height());
        section->show();
        settle();
        return *section;
    }
    // The executor runs first, so that Qt events posted by its work are handled in the same call.
    // Time does not move here: whatever waits for a number of seconds needs executor.advance().
    void settle() {
        executor.runUntilIdle();
        QApplication::processEvents();
    }

    // Searches the whole tree below the section by object name. A name that is missing, or belongs
    // to a widget of another type than W, fails the test with the name printed and gives null.
    template <class W = QWidget>
    W* child(const char* name) {
        auto* widget = section->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // Asks for visibility relative to the section, so the answer does not depend on whether the
    // section itself is on screen. A row inside a hidden parent counts as not shown.
    bool shows(const char* name) { return child(name)->isVisibleTo(section.get()); }
    // Reads the status as assistive tools get it, so the tests on the wording cover the accessible
    // name as well.
    QString statusText() { return child<QWidget>("lidWakeStatus")->accessibleName(); }

    /// The removal and repair ask the hook first, as the delegate's coordinator does; it records whether
    /// each had the person's explicit confirmation and cannot tell until that is given.
    void removalCannotTellUnlessConfirmed() {
        // The intent is ignored: a repair and a removal get the same answer from prepare().
        setup->setBeforeRemoval([this](HelperRegistrationIntent) { return prepare(this); });
    }
    /// Clicks "Remove Background Service…" and lets what the answers start run to its end.
    void removeThroughTheSection() {
        // The first settle() lets the question be answered and the removal start. The 20 seconds
        // let what waits on the clock come due, and the last settle() brings the result into the
        // widgets.
        QTest::mouseClick(child<QPushButton>("lidWakeRemove"), Qt::LeftButton);
        settle();
        executor.advance(20);
        settle();
    }
    // A static coroutine with the test as a parameter, because parameters are copied into the
    // coroutine's frame. Were the hook's lambda itself the coroutine, it would read its capture
    // through the closure, which need not live as long as the task.
    static runtime::Task<Preparation> prepare(LidWakeSettingsSectionTest* self) {
        // Recorded before the answer is chosen, so a refused attempt leaves an entry too: an
        // unconfirmed try followed by a confirmed one reads {false, true}.
        self->confirmations.push_back(self->setup->explicitRepairConfirmed());
        co_return self->setup->explicitRepairConfirmed()
            ? Preparation::ready()
            : Preparation::remoteUnknown("Zavrino could not ask the background service.");
    }

    testing::FakeLoginItems services;
    platform::ScriptedAlertPresenter alerts;
    // One entry for each time the hook was asked, in order. Empty means that neither a repair nor
    // a removal got as far as asking.
    std::vector<bool> confirmations;
    // Declared last, so that it would also be destroyed before the services and alerts it works
    // with.
    std::unique_ptr<LidWakeSettingsSection> section;
};

// Follows the polling through its whole life: it starts when the section is shown, stops once the
// service is approved, rests while the section is hidden and starts again with the next show.
// Counts are compared with a value taken just before, not with absolute numbers.
TEST_F(LidWakeSettingsSectionTest,
       AwaitingApprovalItRefreshesEveryThreeSecondsUntilApprovedAndOnlyWhileShown) {
    setRequested(true);
    ASSERT_EQ(setup->state(), SetupState::needsApproval);
    const int before = refreshes();
    show();
    EXPECT_EQ(refreshes(), before + 1) << "a refresh when shown";
    EXPECT_EQ(statusText(), "Waiting for your approval");
    EXPECT_EQ(platform::SymbolImage::nameOf(*child<QLabel>("lidWakeStatusSymbol")), "hand.raised");
    EXPECT_EQ(child<QLabel>("lidWakeMessage")->text(),
              "Allow Zavrino in System Settings → General → Login Items & Extensions.");
    auto* action = child<QPushButton>("lidWakeAction");
    EXPECT_EQ(action->text(), "Open System Settings");
    QTest::mouseClick(action, Qt::LeftButton);
    EXPECT_EQ(services.openings, 1);
    EXPECT_EQ(refreshes(), before + 1) << "opening the page changes nothing";

    // At 2.9 seconds the wait is not over; the next 0.1 makes it 3.0 and brings exactly one
    // refresh. Together the two steps catch a period that is too short as well as one that is too
    // long.
    executor.advance(2.9);
    EXPECT_EQ(refreshes(), before + 1);
    executor.advance(0.1);
    EXPECT_EQ(refreshes(), before + 2);

    // The approval is not noticed by itself. The refresh due 3 seconds after the last one finds
    // it, and that is also the last of the polling: the 30 seconds below would have room for ten
    // more.
    approveService();
    executor.advance(3);
    settle();
    EXPECT_EQ(setup->state(), SetupState::ready);
    EXPECT_EQ(statusText(), "Background service ready");
    EXPECT_FALSE(shows("lidWakeAction"));
    const int ready = refreshes();
    executor.advance(30);
    EXPECT_EQ(refreshes(), ready) << "no refresh once approved";

    // The service needs approval again, so polling would have a reason to run and only being
    // hidden holds it back. The setup learns of the change from the refresh on showing, which
    // makes ready + 1; the timed one 3 seconds later makes ready + 2.
    service->forcedStatus = platform::ServiceStatus::requiresApproval;
    section->hide();
    executor.advance(30);
    EXPECT_EQ(refreshes(), ready) << "none while hidden";
    section->show();
    settle();
    EXPECT_EQ(refreshes(), ready + 1);
    executor.advance(3);
    EXPECT_EQ(refreshes(), ready + 2);
}

/// Where an administrator approves and removes the service, as on this Linux system.
const platform::ServiceAdministration kAdministration{
    "sudo systemctl enable --now com.quillmarsh.zavrino.lid-helper.service",
    "sudo systemctl disable --now com.quillmarsh.zavrino.lid-helper.service", "/opt/Zavrino.app",
    "sudo systemctl unmask --runtime sleep.target suspend.target hibernate.target hybrid-sleep.target"};

TEST_F(LidWakeSettingsSectionTest, WhereAnAdministratorApprovesItShowsTheCommandAndNoSystemSettings) {
    services.administered = kAdministration;
    setRequested(true);
    ASSERT_EQ(setup->state(), SetupState::needsApproval);
    show();
    EXPECT_EQ(statusText(), "Waiting for an administrator");
    auto* message = child<QLabel>("lidWakeMessage");
    EXPECT_TRUE(shows("lidWakeMessage"));
    EXPECT_EQ(message->text(),
              "An administrator enables and starts the background service with:\nsudo systemctl "
              "enable --now com.quillmarsh.zavrino.lid-helper.service");
    EXPECT_TRUE(message->textInteractionFlags().testFlag(Qt::TextSelectableByMouse)) << "to be copied";
    EXPECT_FALSE(shows("lidWakeAction")) << "no System Settings to open, and nothing to try meanwhile";
    testing::saveRendering(*section, "administrator-approval");

    // The administrator's command: the next refresh finds the service enabled.
    approveService();
    // Uses the section's own constant, so this test follows any change to the period. The literal
    // 3 seconds in the first test are what hold its value in place.
    executor.advance(LidWakeSettingsSection::kApprovalRefreshSeconds);
    settle();
    EXPECT_EQ(setup->state(), SetupState::ready);
    EXPECT_EQ(statusText(), "Background service ready");
    EXPECT_FALSE(shows("lidWakeMessage"));
    EXPECT_EQ(services.openings, 0);
}

// Two answers are queued because one click raises two alerts: the question, and after a successful
// removal the notice with the command. They are used in the order they were queued.
TEST_F(LidWakeSettingsSectionTest, AfterARemovalWhereAnAdministratorRemovesTheServiceItTellsTheCommand) {
    services.administered = kAdministration;
    setRequested(true);
    makeServiceReady();
    show();
    alerts.choose("Remove Service");
    alerts.choose("OK");
    removeThroughTheSection();
    ASSERT_EQ(alerts.shown().size(), 2u);
    EXPECT_EQ(alerts.shown()[0].message, "Remove the background service?");
    const platform::Alert& notice = alerts.shown()[1];
    EXPECT_EQ(notice.message, "Zavrino no longer uses the background service");
    EXPECT_EQ(notice.informativeText,
              "An administrator removes it from this system with:\nsudo systemctl "
              "disable --now com.quillmarsh.zavrino.lid-helper.service");
    EXPECT_EQ(notice.buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(notice.icon, platform::Alert::Icon::informational);
    EXPECT_EQ(setup->state(), SetupState::notInstalled);
    EXPECT_EQ(statusText(), "Background service not installed");

    // A removal that failed tells the setup's issue instead, and no command.
    setRequested(true);
    // The service has to be ready again, since the first half of the test removed it. The error is
    // then set so that this time unregistering is what fails.
    makeServiceReady();
    service->unregisterError = std::make_exception_ptr(
        platform::ServiceManagementError(platform::ServiceManagementError::internalFailure));
    alerts.choose("Remove Service");
    removeThroughTheSection();
    // The list of shown alerts keeps growing: two from the removal above and this question make 3.
    // A notice with the command would make 4.
    EXPECT_EQ(alerts.shown().size(), 3u);
    EXPECT_TRUE(setup->issue());
}

// The advice for restoring sleep by hand has to fit the system. Here it must be the last command
// of kAdministration, since pmset is a macOS tool.
TEST_F(LidWakeSettingsSectionTest, WhereAnAdministratorRunsTheServiceAnOwedRestoreNamesItsCommandNotPmset) {
    services.administered = kAdministration;
    setRequested(true);
    makeServiceReady();
    show();
    // The lid helper cannot be reached to say whether the setting is restored.
    markCleanupPending();
    settle();
    ASSERT_TRUE(shows("lidWakeTroubleshooting"));
    const std::string lines = child<QLabel>("lidWakeTroubleshootingText")->text().toStdString();
    // The closing period belongs to the sentence around the command; the command itself ends with
    // hybrid-sleep.target.
    EXPECT_NE(
        lines.find("Stop other keep-awake tools before manually running: sudo systemctl unmask --runtime "
                   "sleep.target suspend.target hibernate.target hybrid-sleep.target."),
        std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("pmset"), std::string::npos) << lines;
}

// The service is made ready while the copy still counts as well placed, and only then is
// inApplications cleared. Done the other way round, there would be no earlier use for the
// misplaced copy to come upon.
TEST_F(LidWakeSettingsSectionTest, WhereOnlyTheInstalledCopyCanBeSetUpACopyElsewhereIsToldWhereToBe) {
    services.administered = kAdministration;
    service->locationFirst = true;
    // The person used the installed copy before; this one lies elsewhere.
    setRequested(true);
    makeServiceReady();
    service->inApplications = false;
    show();
    refreshSetup();
    settle();
    const std::string sentence =
        "Install Zavrino as /opt/Zavrino.app, owned by root and writable by no one else, before setting up "
        "the background service.";
    EXPECT_EQ(child<QLabel>("lidWakeMessage")->text().toStdString(), sentence);
    EXPECT_FALSE(shows("lidWakeAction")) << "a repair would only say the same";
    // The single check dates from makeServiceReady(). Neither the refresh on showing nor
    // refreshSetup() adds one, so a misplaced copy is turned away before it gets as far as a
    // check.
    EXPECT_EQ(service->count("check"), 1u) << "only the first copy's, when it was made ready";
}

// The counterpart of the administrator's case: services.administered is left unset, so one answer
// is enough and the question stays the only alert.
TEST_F(LidWakeSettingsSectionTest, OnTheSimulatedMachineARemovalTellsNoCommand) {
    setRequested(true);
    makeServiceReady();
    show();
    alerts.choose("Remove Service");
    removeThroughTheSection();
    EXPECT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(setup->state(), SetupState::notInstalled);
}

// holdOperation() keeps an operation from ending, which makes the busy state last long enough to
// be looked at; finishOperation() lets it end, and the same controls must come back.
TEST_F(LidWakeSettingsSectionTest, WhileAnOperationRunsEveryControlIsDisabledAndTheBusyIndicatorShows) {
    setRequested(true);
    makeServiceReady();
    show();
    holdOperation();
    settle();
    EXPECT_EQ(statusText(), "Checking background service…");
    EXPECT_TRUE(shows("lidWakeBusy"));
    EXPECT_FALSE(shows("lidWakeMessage"));
    EXPECT_FALSE(child<platform::Switch>("lidWakeToggle")->isEnabled());
    auto* remove = child<QPushButton>("lidWakeRemove");
    EXPECT_FALSE(remove->isEnabled());
    // Only the button is drawn, so no other red in the section can count. Zero pixels of the
    // destructive colour would prove little alone; the picture taken after the operation shows
    // that the enabled button does use it.
    const QImage busy = testing::saveRendering(*remove, "remove-background-service-busy");
    EXPECT_EQ(testing::pixelsOf(busy, platform::TextStyle::destructiveColor()), 0) << "drawn as disabled";
    finishOperation();
    settle();
    EXPECT_FALSE(shows("lidWakeBusy"));
    EXPECT_TRUE(child<platform::Switch>("lidWakeToggle")->isEnabled());
    EXPECT_TRUE(remove->isEnabled());
    const QImage ready = testing::saveRendering(*remove, "remove-background-service");
    EXPECT_GT(testing::pixelsOf(ready, platform::TextStyle::destructiveColor()), 0) << "drawn destructive";
}

TEST_F(LidWakeSettingsSectionTest, TheSwitchAsksTheSetupAndSnapsBackWhenTheRequestIsIgnored) {
    hasBattery = false;
    show();
    auto* toggle = child<platform::Switch>("lidWakeToggle");
    EXPECT_EQ(toggle->text(), "Prevent System Sleep");
    // An empty accessible name is taken to mean the visible text, so the test holds whether the
    // switch sets a name of its own or not.
    EXPECT_EQ(toggle->accessibleName().isEmpty() ? toggle->text() : toggle->accessibleName(),
              "Prevent System Sleep");
    EXPECT_FALSE(shows("lidWakeRemove")) << "nothing to remove yet";

    // Reached with Tab and worked with Space, as with the mouse.
    for (QWidget* control : std::vector<QWidget*>{toggle, child("lidWakeAction"),
                                                  child("lidWakeVerifyCleanup"), child("lidWakeRemove")})
        EXPECT_TRUE(control->focusPolicy() & Qt::TabFocus) << control->objectName().toStdString();
    QTest::keyClick(toggle, Qt::Key_Space);
    settle();
    EXPECT_TRUE(setup->isRequested());
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(shows("lidWakeRemove"));

    QTest::mouseClick(toggle, Qt::LeftButton);
    settle();
    EXPECT_FALSE(setup->isRequested());
    EXPECT_FALSE(toggle->isChecked());

    // The person turns it on just as a refresh starts: the setup ignores the request.
    approveService();
    // With checks held, the refresh queued on the next line cannot end, so the setup is still busy
    // after settle() and the click's request falls into a running operation.
    service->holdChecks = true;
    runtime::spawn(executor, setup->runOperation(setup->refreshOperation()));
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(toggle->isChecked()) << "the switch flips itself first";
    settle();
    EXPECT_TRUE(setup->isBusy());
    EXPECT_FALSE(setup->isRequested());
    EXPECT_FALSE(toggle->isChecked()) << "and shows the request again";
    // Lets the held refresh finish, so that it is not left waiting when the test is torn down.
    finishOperation();
}

// Goes through the repair twice from the same issue, first cancelled and then agreed to. The
// contrast shows that the question alone has no effect on the service or on the hook.
TEST_F(LidWakeSettingsSectionTest, ARemoteUnknownIssueOnlyAsksBeforeARepairWhichThenGoesAheadConfirmed) {
    setRequested(true);
    makeServiceReady();
    removalCannotTellUnlessConfirmed();
    // This first repair is run past the section, without confirmation, so the hook refuses it and
    // the remote-unknown issue arises as it would in use.
    runVoid(setup->runOperation(setup->repairOperation()));
    ASSERT_TRUE(setup->issueIsRemoteUnknown());
    // Drops the false entry left by the repair above; from here on the list holds only what the
    // section causes.
    confirmations.clear();
    show();
    auto* action = child<QPushButton>("lidWakeAction");
    ASSERT_TRUE(shows("lidWakeAction"));
    EXPECT_EQ(action->text(), "Repair Background Service");
    service->calls.clear();

    alerts.choose("Cancel");
    QTest::mouseClick(action, Qt::LeftButton);
    settle();
    ASSERT_EQ(alerts.shown().size(), 1u);
    const platform::Alert& question = alerts.shown()[0];
    EXPECT_EQ(question.message, "Repair the background service?");
    EXPECT_EQ(
        question.informativeText,
        "Zavrino cannot check whether another user is using this service. Repairing restarts it and may "
        "briefly interrupt system sleep protection. Your normal keep-awake session will continue.");
    EXPECT_EQ(question.buttons, (std::vector<std::string>{"Cancel", "Repair Background Service"}));
    // Index 0 is "Cancel" in the list of buttons, so Escape declines.
    EXPECT_EQ(question.escapeButton, 0u);
    EXPECT_TRUE(service->calls.empty()) << "nothing runs before the person agrees";
    EXPECT_TRUE(confirmations.empty());
    EXPECT_FALSE(section->confirmsRepair());

    alerts.choose("Repair Background Service");
    QTest::mouseClick(action, Qt::LeftButton);
    settle();
    executor.advance(20);
    settle();
    // Exactly one entry, and it is true: the confirmation was in place before the hook was asked,
    // so the repair needed no refused first try.
    EXPECT_EQ(confirmations, (std::vector<bool>{true}));
    EXPECT_FALSE(setup->issue());
    EXPECT_EQ(setup->state(), SetupState::ready);
    // A confirmation covers one repair. If it stayed, a later repair could interrupt another
    // user's session without a question.
    EXPECT_FALSE(setup->explicitRepairConfirmed()) << "spent with the repair";
}

// Unlike the repair above there is no issue beforehand, so the first question is the plain one.
// Only the hook's refusal brings up the second, which warns about other users.
TEST_F(LidWakeSettingsSectionTest, AFirstRemovalThatCannotTellAsksAgainAndTheSecondRemovesConfirmed) {
    setRequested(true);
    makeServiceReady();
    removalCannotTellUnlessConfirmed();
    show();

    // Both answers are queued before the click, because the second question follows from the
    // refused removal with no further click in between.
    alerts.choose("Remove Service");
    alerts.choose("Remove Service");
    QTest::mouseClick(child<QPushButton>("lidWakeRemove"), Qt::LeftButton);
    settle();
    executor.advance(20);
    settle();
    ASSERT_EQ(alerts.shown().size(), 2u);
    const platform::Alert& first = alerts.shown()[0];
    EXPECT_EQ(first.message, "Remove the background service?");
    EXPECT_EQ(first.informativeText,
              "You can set it up again later. Normal keep-awake features will remain available.");
    EXPECT_EQ(first.buttons, (std::vector<std::string>{"Cancel", "Remove Service"}));
    EXPECT_EQ(first.defaultButton, 0u) << "Return never removes";
    EXPECT_EQ(first.escapeButton, 0u);
    const platform::Alert& second = alerts.shown()[1];
    EXPECT_EQ(second.message, "Remove the background service?");
    EXPECT_EQ(second.informativeText,
              "Zavrino cannot check whether another user is using this service. Removing it may interrupt "
              "their system sleep protection. Normal keep-awake sessions will continue.");
    EXPECT_EQ(second.defaultButton, 0u);
    // The first agreement does not count as confirmation for the other users' sake; only the
    // second does. So the hook is asked twice, and the service is unregistered after the second
    // time.
    EXPECT_EQ(confirmations, (std::vector<bool>{false, true}));
    EXPECT_FALSE(service->registered);
    EXPECT_EQ(setup->state(), SetupState::notInstalled);
    EXPECT_FALSE(shows("lidWakeRemove"));
    EXPECT_EQ(statusText(), "Background service not installed");
}

TEST_F(LidWakeSettingsSectionTest, CancellingTheRemovalDoesNothing) {
    setRequested(true);
    makeServiceReady();
    removalCannotTellUnlessConfirmed();
    show();
    // Cleared after show(), so that calls made while getting ready or by the refresh on showing
    // are not taken for an effect of the cancelled removal.
    service->calls.clear();
    alerts.choose("Cancel");
    QTest::mouseClick(child<QPushButton>("lidWakeRemove"), Qt::LeftButton);
    settle();
    EXPECT_EQ(alerts.shown().size(), 1u);
    EXPECT_TRUE(confirmations.empty());
    EXPECT_TRUE(service->calls.empty());
    EXPECT_EQ(setup->state(), SetupState::ready);
}

// The service is ready and only the coordinator has failed. "Try Again" must therefore leave the
// setup alone, which the unchanged refresh count and the empty list of calls show.
TEST_F(LidWakeSettingsSectionTest, TryAgainAfterAnotherProgramChangedTheSettingRetriesOnlyTheCoordinator) {
    setRequested(true);
    makeServiceReady();
    // Made here and not left to show(), because the coordinator has to reach its failed state
    // before the section is built over it.
    make();
    // Changed twice within the spacing of automatic attempts: the second time it gives up.
    const Uuid id = Uuid::random();
    coordinator->handleExternalSettingChange(id);
    coordinator->handleExternalSettingChange(id);
    ASSERT_EQ(coordinator->state(), State::failed);
    ASSERT_TRUE(coordinator->externalSettingChanged());
    show();
    EXPECT_EQ(statusText(), QString::fromStdString(text(LidWakeStatusKind::paused)));
    EXPECT_EQ(child<QLabel>("lidWakeMessage")->text().toStdString(),
              text(LidWakeStatusKind::keepsBeingInterrupted));
    auto* action = child<QPushButton>("lidWakeAction");
    EXPECT_EQ(action->text(), "Try Again");
    ASSERT_TRUE(shows("lidWakeTroubleshooting"));
    EXPECT_FALSE(section->showsTroubleshooting());
    // The group starts closed, and its button is found by object name inside the group, since the
    // section itself offers only showsTroubleshooting() to read the state.
    QTest::mouseClick(child<QWidget>("lidWakeTroubleshooting")->findChild<QWidget*>("disclosureButton"),
                      Qt::LeftButton);
    EXPECT_TRUE(section->showsTroubleshooting());
    auto* lines = child<QLabel>("lidWakeTroubleshootingText");
    EXPECT_TRUE(lines->textInteractionFlags() & Qt::TextSelectableByMouse);
    // The label holds HTML, so the problem has to be escaped in the same way before the search;
    // otherwise a text with & or < would not be found.
    EXPECT_TRUE(lines->text().contains(QString::fromStdString(*coordinator->problem()).toHtmlEscaped()));

    const int before = refreshes();
    service->calls.clear();
    QTest::mouseClick(action, Qt::LeftButton);
    settle();
    EXPECT_EQ(refreshes(), before) << "no setup operation";
    EXPECT_TRUE(service->calls.empty());
    EXPECT_FALSE(coordinator->externalSettingChanged()) << "the coordinator's failure is cleared";
}

// Presses the same button twice, and only sleepDisabled differs. While sleep is still disabled the
// cleanup does not count as done, and no repair may start.
TEST_F(LidWakeSettingsSectionTest, AVerifiedManualCleanupRepairsTheServiceAndAnUnverifiedOneChangesNothing) {
    setRequested(true);
    makeServiceReady();
    show();
    markCleanupPending();
    setup->recordIssue(SetupIssue::make(SetupIssueKind::cleanup, SetupIssueStage::cleanup));
    ASSERT_TRUE(coordinator->needsManualCleanup());
    removalCannotTellUnlessConfirmed();
    settle();
    ASSERT_TRUE(shows("lidWakeVerifyCleanup"));
    EXPECT_EQ(child<QLabel>("lidWakeMessage")->text().toStdString(), text(LidWakeStatusKind::turnOffFailed));

    sleepDisabled = true;
    const int before = refreshes();
    QTest::mouseClick(child<QPushButton>("lidWakeVerifyCleanup"), Qt::LeftButton);
    settle();
    EXPECT_EQ(refreshes(), before) << "still disabled: nothing else happens";
    EXPECT_TRUE(confirmations.empty());

    // Sleep is allowed again, so the check passes and the repair starts. The queued "Cancel" is
    // for the question that follows when the hook cannot tell.
    sleepDisabled = false;
    alerts.choose("Cancel");
    QTest::mouseClick(child<QPushButton>("lidWakeVerifyCleanup"), Qt::LeftButton);
    settle();
    executor.advance(20);
    settle();
    // One false entry: the check proves that the setting is restored, not that other users agree.
    // Had the question been accepted, a confirmed second try would have added true.
    EXPECT_EQ(confirmations, (std::vector<bool>{false})) << "the repair ran, not confirmed for a stranger";
    EXPECT_TRUE(setup->issueIsRemoteUnknown());
    ASSERT_EQ(alerts.shown().size(), 1u) << "it could not tell, so it asks";
    EXPECT_EQ(alerts.shown()[0].message, "Repair the background service?");
}

// With a remote-unknown issue a repair begins with a question, so an alert here would mean that
// queued work went on after its section was destroyed.
TEST_F(LidWakeSettingsSectionTest, ASectionThatIsGoneDoesNothingFurther) {
    setRequested(true);
    makeServiceReady();
    setup->recordIssue(SetupIssue::make(SetupIssueKind::remoteUnknown, SetupIssueStage::cleanup));
    show();
    // The section is destroyed before the executor gets to run, so whatever recover() has queued
    // comes to its turn without it.
    section->recover();
    section.reset();
    executor.runUntilIdle();
    EXPECT_TRUE(alerts.shown().empty());
}

// Runs once with a battery and once without. The wording functions take the opposite flag, so they
// get false when there is a battery.
TEST_F(LidWakeSettingsSectionTest, TheHeaderFooterAndRowsFollowTheWordingAndAreSavedAsPictures) {
    for (const bool battery : {true, false}) {
        hasBattery = battery;
        setRequested(true);
        ASSERT_EQ(setup->state(), SetupState::needsApproval);
        show();
        EXPECT_TRUE(
            section->header()->text().contains(QString::fromStdString(lidWakeFeatureTitle(!battery))));
        EXPECT_TRUE(section->header()->text().contains("Experimental"));
        EXPECT_EQ(section->footer()->text().toStdString(), lidWakeFeatureDescription(!battery));
        testing::saveRendering(
            *section, battery ? "lid-wake-section-approval" : "lid-wake-section-approval-no-battery");
        // The section goes and the request is withdrawn, so the next round reaches needsApproval
        // from the start again, with the other battery setting.
        section.reset();
        setRequested(false);
    }
}

// Builds the tab twice from one environment, first without a setup and then with it, to show that
// the setup alone decides whether the section exists.
TEST_F(LidWakeSettingsSectionTest, TheAdvancedTabHostsTheSectionLastWhenThereIsASetup) {
    make();
    testing::FakePowerSources power;
    SettingsEnvironment environment;
    environment.executor = &executor;
    environment.preferences = preferences;
    environment.powerSources = &power;
    environment.serviceManagement = &services;
    // Shares the pointer with an empty owner: it refers to the test's own alerts but never deletes
    // them. The member must therefore outlive the environment and both tabs, as it does.
    environment.alerts = std::shared_ptr<platform::AlertPresenter>(std::shared_ptr<void>(), &alerts);
    environment.lidWakeCoordinator = [this] { return coordinator; };
    {
        AdvancedSettingsView tab(environment);
        EXPECT_EQ(tab.lidWakeSection(), nullptr) << "no setup, no section";
    }
    environment.lidWakeSetup = setup;
    AdvancedSettingsView tab(environment);
    ASSERT_NE(tab.lidWakeSection(), nullptr);
    const auto sections = tab.findChildren<platform::FormSection*>();
    // Asserted before back() is used, which is undefined on an empty list.
    ASSERT_FALSE(sections.empty());
    EXPECT_EQ(sections.back(), tab.lidWakeSection());

    // Shown, the tab names the feature anew when the power sources change.
    hasBattery = true;
    // Shown while there is a battery, so the title starts with that wording and the change below
    // has something to replace.
    tab.show();
    settle();
    EXPECT_TRUE(
        tab.lidWakeSection()->header()->text().contains(QString::fromStdString(lidWakeFeatureTitle(false))));
    hasBattery = false;
    // Clearing hasBattery tells no one. The tab reads it again because of this notice, without
    // being hidden and shown in between.
    power.notifyChange();
    settle();
    EXPECT_TRUE(
        tab.lidWakeSection()->header()->text().contains(QString::fromStdString(lidWakeFeatureTitle(true))));
    EXPECT_EQ(tab.lidWakeSection()->footer()->text().toStdString(), lidWakeFeatureDescription(true));
}

}  // namespace
}  // namespace zavrino
