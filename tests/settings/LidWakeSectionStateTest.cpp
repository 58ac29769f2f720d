/*
 * Pins down how the lid-wake section turns the state of the setup and the coordinator into texts,
 * a symbol, a colour and an action. A table of cases fills in the inputs of a fresh state object,
 * then its derived values are compared, once with and once without an internal battery, since the
 * battery decides the wording. Two further tests cover the button title and the moment at which
 * the battery is read. No widgets are involved.
 */
#include "app/setup/settings/LidWakeSectionState.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/setup/LidWakeStatusKind.hpp"

namespace zavrino {
namespace {

using SetupState = LidWakeSetup::State;
using Protection = LidWakeCoordinator::State;
using Recovery = LidWakeSetup::RecoveryAction;
using Color = LidWakeSectionState::Color;
using Action = LidWakeSectionState::Action;
using Kind = LidWakeStatusKind;

/// A text that is either the same in both wordings or the line of a status kind in the machine's wording.
struct Text {
    // At most one of the two is set. With neither, in() returns nothing, which is how a table row
    // says that no message is expected.
    std::optional<std::string> literal;
    std::optional<Kind> kind;

    Text() = default;
    // This constructor and the next are implicit on purpose, so that table rows can hold plain
    // strings and status kinds. The text is copied, so a row may pass the c_str() of a temporary.
    Text(const char* text) : literal(text) {}
    Text(Kind k) : kind(k) {}

    std::optional<std::string> in(bool preventsSystemSleep) const {
        if (kind)
            return lidWakeStatusText(*kind, preventsSystemSleep);
        return literal;
    }
};

constexpr const char* kNeedsAttention = "The background service needs attention. Please try again.";
// Expected when no administration is set; the next constant takes its place when `kAdministration`
// is.
constexpr const char* kPmset =
    "Stop other keep-awake tools before manually running: sudo pmset -a disablesleep 0. This also clears "
    "their system sleep setting.";
constexpr const char* kUnmask =
    "Stop other keep-awake tools before manually running: sudo systemctl unmask --runtime sleep.target "
    "suspend.target hibernate.target hybrid-sleep.target. This also clears their system sleep setting.";

constexpr const char* kOptLocation =
    "Install Zavrino as /opt/Zavrino.app, owned by root and writable by no one else, before setting up the "
    "background service.";
// Its parts come back in the expected texts: the enabling command in the message of the approval
// case, the path in `kOptLocation` and the unmask command in `kUnmask`.
const platform::ServiceAdministration kAdministration{
    "sudo systemctl enable --now com.quillmarsh.zavrino.lid-helper.service",
    "sudo systemctl disable --now com.quillmarsh.zavrino.lid-helper.service", "/opt/Zavrino.app",
    "sudo systemctl unmask --runtime sleep.target suspend.target hibernate.target hybrid-sleep.target"};

// The stage is the same for all issues here, so cases differ only in kind and detail.
SetupIssue issueOf(SetupIssueKind kind, std::optional<std::string> detail = std::nullopt) {
    return SetupIssue::make(kind, SetupIssueStage::registering, detail);
}

TEST(LidWakeSectionStateTest, WhatTheSectionShowsForEachStateOfTheSetupAndTheCoordinator) {
    // Some rows capture these two issues by reference, so they have to outlive `cases`.
    const SetupIssue location = issueOf(SetupIssueKind::installationLocation);
    const SetupIssue conflict = issueOf(SetupIssueKind::conflict, "Another tool holds the setting.");
    struct Case {
        const char* name;
        // Sets only what differs from a default state; fields not mentioned keep their initial
        // values.
        std::function<void(LidWakeSectionState&)> given;
        Text status;
        const char* symbol;
        Color color;
        Text message;
        Action action;
        /// Remove, Verify Manual Cleanup…, Troubleshooting.
        bool removal;
        bool verify;
        // The expected lines in order, compared as a whole, so an extra, missing or swapped line
        // fails.
        std::vector<Text> troubleshooting;
    };
    const std::vector<Case> cases = {
        {"not installed",
         [](auto&) {},
         "Background service not installed",
         "gearshape",
         Color::secondary,
         {},
         Action::none,
         false,
         false,
         {}},
        {"requested but not installed",
         [](auto& s) { s.isRequested = true; },
         "Background service not installed",
         "gearshape",
         Color::secondary,
         kNeedsAttention,
         Action::tryAgain,
         false,
         false,
         {}},
        {"awaiting approval",
         [](auto& s) {
             // The recommendation to open the settings becomes the button's action, and removal is
             // already offered although the service is not approved yet.
             s.setup = SetupState::needsApproval;
             s.isRequested = true;
             s.recoveryAction = Recovery::openSettings;
         },
         "Waiting for your approval",
         "hand.raised",
         Color::secondary,
         "Allow Zavrino in System Settings → General → Login Items & Extensions.",
         Action::openSystemSettings,
         true,
         false,
         {}},
        {"ready and idle",
         [](auto& s) { s.setup = SetupState::ready; },
         "Background service ready",
         "checkmark.circle",
         Color::green,
         {},
         Action::none,
         true,
         false,
         {}},
        {"lease held",
         [](auto& s) {
             // An active protection replaces the "ready" text by a line that depends on the
             // battery, while symbol and colour stay those of a ready setup.
             s.setup = SetupState::ready;
             s.protection = Protection::active;
         },
         Kind::active,
         "checkmark.circle",
         Color::green,
         {},
         Action::none,
         true,
         false,
         {}},
        {"enabling: the colour follows the setup",
         [](auto& s) {
             // Text and symbol come from the coordinator, but the colour stays green because the
             // setup is ready.
             s.setup = SetupState::ready;
             s.protection = Protection::enabling;
         },
         Kind::enabling,
         "arrow.triangle.2.circlepath",
         Color::green,
         {},
         Action::none,
         true,
         false,
         {}},
        {"cleaning",
         [](auto& s) {
             // This status is a literal, so it reads the same with and without a battery.
             s.setup = SetupState::ready;
             s.protection = Protection::cleaning;
         },
         "Restoring system sleep settings…",
         "arrow.triangle.2.circlepath",
         Color::green,
         {},
         Action::none,
         true,
         false,
         {}},
        {"paused after another program changed the setting",
         [](auto& s) {
             // The external change is what makes this "paused" instead of "needs attention";
             // compare the next case. The problem text goes to troubleshooting and not into the
             // message, and another try is offered although no recovery action is set.
             s.setup = SetupState::ready;
             s.protection = Protection::failed;
             s.externalSettingChanged = true;
             s.problem = "Changed by another app.";
         },
         Kind::paused,
         "exclamationmark.triangle",
         Color::orange,
         Kind::keepsBeingInterrupted,
         Action::tryAgain,
         true,
         false,
         {"Changed by another app."}},
        {"failed, the setup recommends a repair",
         [](auto& s) {
             // With no external change the failure needs attention. The `reinstall` recommendation
             // turns into the repair action, and without a problem text troubleshooting stays
             // empty.
             s.setup = SetupState::ready;
             s.protection = Protection::failed;
             s.recoveryAction = Recovery::reinstall;
         },
         Kind::needsAttention,
         "exclamationmark.triangle",
         Color::orange,
         Kind::temporarilyUnavailable,
         Action::repair,
         true,
         false,
         {}},
        {"checking",
         [](auto& s) {
             // Being busy overrides the text and turns the colour from green to secondary,
             // although the protection is active; the checkmark stays.
             s.setup = SetupState::ready;
             s.isBusy = true;
             s.protection = Protection::active;
         },
         "Checking background service…",
         "checkmark.circle",
         Color::secondary,
         {},
         Action::none,
         true,
         false,
         {}},
        {"a slow removal",
         [](auto& s) {
             // `isUpdating` selects a different text from the plain check above. The unavailable
             // setup keeps its orange triangle even while busy, and the wait for the system
             // supplies the message. No button is offered meanwhile.
             s.setup = SetupState::unavailable;
             s.isBusy = true;
             s.isUpdating = true;
             s.isWaitingForSystem = true;
         },
         "Updating the background service…",
         "exclamationmark.triangle",
         Color::orange,
         "The system is still removing the background service. You can close Settings; Zavrino will continue "
         "when it finishes.",
         Action::none,
         true,
         false,
         {}},
        {"a restore is owed and the person may verify it by hand",
         [](auto& s) {
             // An owed restore outranks the ready setup and turns it into a warning. The message
             // says that turning off failed, and the manual command is listed under
             // troubleshooting.
             s.setup = SetupState::ready;
             s.cleanupPending = true;
             s.needsManualCleanup = true;
         },
         Kind::needsAttention,
         "exclamationmark.triangle",
         Color::orange,
         Kind::turnOffFailed,
         Action::none,
         true,
         true,
         {kPmset}},
        {"a restore is owed where an administrator runs the service",
         [](auto& s) {
             // The same inputs as in the case before plus an administration; only the command
             // under troubleshooting changes.
             s.setup = SetupState::ready;
             s.cleanupPending = true;
             s.needsManualCleanup = true;
             s.administration = kAdministration;
         },
         Kind::needsAttention,
         "exclamationmark.triangle",
         Color::orange,
         Kind::turnOffFailed,
         Action::none,
         true,
         true,
         {kUnmask}},
        {"the application is not in Applications",
         [&](auto& s) {
             // For a wrong location the issue's own sentence replaces the general "needs
             // attention" message. It is repeated under troubleshooting, and no button is offered.
             s.isRequested = true;
             s.setup = SetupState::unavailable;
             s.issue = location;
         },
         Kind::needsAttention,
         "exclamationmark.triangle",
         Color::orange,
         location.message().c_str(),
         Action::none,
         true,
         false,
         {location.message().c_str()}},
        {"an issue whose sentence is also the coordinator's problem",
         [&](auto& s) {
             // The problem equals the issue's sentence and must be listed only once: issue,
             // details and problem give two lines, not three. The issue alone is enough to turn a
             // ready setup into a warning.
             s.setup = SetupState::ready;
             s.issue = conflict;
             s.recoveryAction = Recovery::retry;
             s.issueDetails = "Details (7)";
             s.problem = conflict.message();
         },
         Kind::needsAttention,
         "exclamationmark.triangle",
         Color::orange,
         kNeedsAttention,
         Action::tryAgain,
         true,
         false,
         {conflict.message().c_str(), "Details (7)"}},
        {"an issue and another problem",
         [&](auto& s) {
             // Here the problem differs from the issue's sentence, so both are listed, the issue
             // first.
             s.setup = SetupState::unavailable;
             s.issue = issueOf(SetupIssueKind::signatureRejected);
             s.recoveryAction = Recovery::reinstall;
             s.problem = "Something else.";
         },
         Kind::needsAttention,
         "exclamationmark.triangle",
         Color::orange,
         kNeedsAttention,
         Action::repair,
         true,
         false,
         {issueOf(SetupIssueKind::signatureRejected).message().c_str(), "Something else."}},
        {"awaiting an administrator's approval",
         [](auto& s) {
             // The inputs of "awaiting approval" plus an administration: the button disappears,
             // and the message gives the enabling command on a line of its own.
             s.setup = SetupState::needsApproval;
             s.isRequested = true;
             s.recoveryAction = Recovery::openSettings;
             s.administration = kAdministration;
         },
         "Waiting for an administrator",
         "hand.raised",
         Color::secondary,
         "An administrator enables and starts the background service with:\nsudo systemctl enable --now "
         "com.quillmarsh.zavrino.lid-helper.service",
         Action::none,
         true,
         false,
         {}},
        {"the application is not where an administrator's service expects it",
         [&](auto& s) {
             // With an administration the sentence of the same issue is replaced by one that names
             // the expected path, both in the message and under troubleshooting.
             s.isRequested = true;
             s.setup = SetupState::unavailable;
             s.issue = location;
             s.administration = kAdministration;
         },
         Kind::needsAttention,
         "exclamationmark.triangle",
         Color::orange,
         kOptLocation,
         Action::none,
         true,
         false,
         {kOptLocation}},
        {"unavailable without an issue",
         [](auto& s) {
             // Without an issue the status is the fixed "unavailable" text instead of the "needs
             // attention" line, and troubleshooting has nothing to list.
             s.isRequested = true;
             s.setup = SetupState::unavailable;
             s.recoveryAction = Recovery::retry;
         },
         "Background service unavailable",
         "exclamationmark.triangle",
         Color::orange,
         kNeedsAttention,
         Action::tryAgain,
         true,
         false,
         {}},
    };
    for (const bool battery : {true, false}) {
        // The wording about system sleep belongs to machines without an internal battery, hence
        // the negation.
        const bool prevents = !battery;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (battery ? ", with a battery" : ", without a battery"));
            // A new object for each case, so that no input leaks into the next one.
            LidWakeSectionState s;
            // Installed before any text is read. The value is copied into the function, as it does
            // not change during a case.
            s.readInternalBattery = [battery] { return battery; };
            c.given(s);
            EXPECT_EQ(s.statusText(), c.status.in(prevents));
            EXPECT_EQ(s.statusSymbol(), c.symbol);
            EXPECT_EQ(s.statusColor(), c.color);
            EXPECT_EQ(s.message(), c.message.in(prevents));
            EXPECT_EQ(s.action(), c.action);
            EXPECT_EQ(s.offersRemoval(), c.removal);
            // Compares the input flag itself, not a derived value: it is what `given` set, or the
            // default.
            EXPECT_EQ(s.needsManualCleanup, c.verify);
            // The expected lines are resolved for this machine first. Each must hold a text, since
            // the result of in() is dereferenced without a check.
            std::vector<std::string> lines;
            for (const auto& line : c.troubleshooting)
                lines.push_back(*line.in(prevents));
            EXPECT_EQ(s.troubleshootingContent(), lines);
            EXPECT_EQ(s.hasTroubleshooting(), !lines.empty());
            // These three depend on the battery alone, so they are compared with the shared
            // functions and have no column in the table.
            EXPECT_EQ(s.title(), lidWakeFeatureTitle(prevents));
            EXPECT_EQ(s.toggleLabel(), lidWakeToggleLabel(prevents));
            EXPECT_EQ(s.description(), lidWakeFeatureDescription(prevents));
        }
    }
}

// Setup and issue stay fixed through the loop, so the title can only change with the
// recommendation. `openSettings` gives "Try Again" here because the setup is unavailable and not
// awaiting approval; `none` leaves the title empty.
TEST(LidWakeSectionStateTest, TheButtonTitleFollowsTheRecoveryAction) {
    LidWakeSectionState s;
    s.setup = SetupState::unavailable;
    s.issue = issueOf(SetupIssueKind::unavailable);
    struct Case {
        Recovery recovery;
        const char* title;
    };
    for (const auto& c : std::vector<Case>{{Recovery::reinstall, "Repair Background Service"},
                                           {Recovery::retry, "Try Again"},
                                           {Recovery::openSettings, "Try Again"},
                                           {Recovery::none, ""}}) {
        s.recoveryAction = c.recovery;
        EXPECT_EQ(s.actionTitle(), c.title);
    }
    // Without an issue a failure still offers another attempt, whatever the recommendation.
    s.issue.reset();
    // `recoveryAction` is still `none` from the last pass of the loop, which gave an empty title
    // there; now the failed protection alone must bring the button back.
    s.setup = SetupState::ready;
    s.protection = Protection::failed;
    EXPECT_EQ(s.actionTitle(), "Try Again");
}

TEST(LidWakeSectionStateTest, EveryTextAsksTheBatteryAtTheMomentItIsMade) {
    bool battery = true;
    LidWakeSectionState s;
    // Captured by reference, unlike in the table test, so the assignment below changes what the
    // state reads next.
    s.readInternalBattery = [&battery] { return battery; };
    s.setup = SetupState::ready;
    s.protection = Protection::active;
    // A copy of the text made with a battery, kept to show that the later one differs.
    const std::string withBattery = s.statusText();
    // Nothing in `s` is touched from here on, so a text remembered from an earlier call would be
    // found out by the checks below.
    battery = false;
    EXPECT_EQ(s.statusText(), lidWakeStatusText(Kind::active, true));
    EXPECT_NE(s.statusText(), withBattery);
    // Without a battery the toggle's label and the section's title are the same words.
    EXPECT_EQ(s.toggleLabel(), "Prevent System Sleep");
    EXPECT_EQ(s.title(), "Prevent System Sleep");
}

}  // namespace
}  // namespace zavrino
