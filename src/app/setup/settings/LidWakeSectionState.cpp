/*
 * Turns the current state of the lid-wake setup and its coordinator into the wording, symbol,
 * colour and button of one settings section. read() copies what is needed from both models, and
 * the derived values then work from that copy without going back to the models. Several conditions
 * can hold at once, so the status and message methods test them in a fixed order and the first
 * match wins; reordering the tests changes what the person sees. offersRecovery() gates action(),
 * and actionTitle() puts the result into words.
 */
#include "app/setup/settings/LidWakeSectionState.hpp"

#include "app/setup/LidWakeStatusKind.hpp"
#include "foundation/Localized.hpp"

namespace zavrino {

namespace {

using SetupState = LidWakeSetup::State;
using Protection = LidWakeCoordinator::State;

// Kept untranslated here and passed through localized() where message() returns it, so the
// translation is looked up at each use.
constexpr const char* kNeedsAttentionMessage = "The background service needs attention. Please try again.";

}  // namespace

// The battery reader is copied as a function and not called here, so the wording can change
// between two calls on the same copy. The administration is supplied by the caller because neither
// model holds it.
LidWakeSectionState LidWakeSectionState::read(const LidWakeSetup& setup,
                                              const LidWakeCoordinator& coordinator,
                                              std::optional<platform::ServiceAdministration> administration) {
    LidWakeSectionState state;
    state.administration = std::move(administration);
    state.setup = setup.state();
    state.isRequested = setup.isRequested();
    state.isBusy = setup.isBusy();
    state.isUpdating = setup.isUpdating();
    state.isWaitingForSystem = setup.isWaitingForSystem();
    state.issue = setup.issue();
    state.recoveryAction = setup.recoveryAction();
    state.issueDetails = setup.issueDetails();
    state.issueIsRemoteUnknown = setup.issueIsRemoteUnknown();
    state.readInternalBattery = setup.readInternalBattery();
    state.protection = coordinator.state();
    state.externalSettingChanged = coordinator.externalSettingChanged();
    state.problem = coordinator.problem();
    state.cleanupPending = coordinator.cleanupPending();
    state.needsManualCleanup = coordinator.needsManualCleanup();
    return state;
}

bool LidWakeSectionState::preventsSystemSleep() const {
    // The first test keeps an unset reader from being called and gives false, the wording for a
    // machine with a battery. A reader that answers false gives true.
    return readInternalBattery && !readInternalBattery();
}

std::string LidWakeSectionState::title() const {
    return lidWakeFeatureTitle(preventsSystemSleep());
}

std::string LidWakeSectionState::toggleLabel() const {
    return lidWakeToggleLabel(preventsSystemSleep());
}

std::string LidWakeSectionState::description() const {
    return lidWakeFeatureDescription(preventsSystemSleep());
}

// Running work comes first, then trouble, then the protection, and last the setup's own state. For
// example, a ready setup with active protection but a pending cleanup reads as needing attention,
// not as active.
std::string LidWakeSectionState::statusText() const {
    const auto kindText = [this](LidWakeStatusKind kind) {
        return lidWakeStatusText(kind, preventsSystemSleep());
    };
    // Tested before isBusy so that an update keeps its more specific text when both flags are set.
    if (isUpdating)
        return localized("Updating the background service…");
    if (isBusy)
        return localized("Checking background service…");
    if (issue || cleanupPending)
        return kindText(LidWakeStatusKind::needsAttention);
    // The protection is worded only once the setup is ready; in any other state the service's own
    // situation is what the person has to know.
    if (setup == SetupState::ready) {
        switch (protection) {
            case Protection::enabling:
                return kindText(LidWakeStatusKind::enabling);
            case Protection::active:
                return kindText(LidWakeStatusKind::active);
            case Protection::cleaning:
                return localized("Restoring system sleep settings…");
            case Protection::failed:
                // A failure that goes with an outside change of the setting is worded as a pause,
                // not as a fault.
                return kindText(externalSettingChanged ? LidWakeStatusKind::paused
                                                       : LidWakeStatusKind::needsAttention);
            // Nothing is being protected, so control leaves this switch and the next one answers
            // "Background service ready".
            case Protection::idle:
                break;
        }
    }
    switch (setup) {
        case SetupState::notInstalled:
            return localized("Background service not installed");
        case SetupState::needsApproval:
            if (administration)
                return localized("Waiting for an administrator");
            return localized("Waiting for your approval");
        case SetupState::ready:
            return localized("Background service ready");
        case SetupState::unavailable:
            break;
    }
    return localized("Background service unavailable");
}

// Unlike statusText(), this looks at the protection whatever the setup's state is, and isBusy
// plays no part. The last return serves an unavailable setup with the same triangle as the
// failures above.
std::string LidWakeSectionState::statusSymbol() const {
    if (protection == Protection::failed || issue || cleanupPending)
        return "exclamationmark.triangle";
    if (protection == Protection::enabling || protection == Protection::cleaning)
        return "arrow.triangle.2.circlepath";
    switch (setup) {
        case SetupState::notInstalled:
            return "gearshape";
        case SetupState::needsApproval:
            return "hand.raised";
        case SetupState::ready:
            return "checkmark.circle";
        case SetupState::unavailable:
            break;
    }
    return "exclamationmark.triangle";
}

LidWakeSectionState::Color LidWakeSectionState::statusColor() const {
    if (protection == Protection::failed || issue || cleanupPending || setup == SetupState::unavailable)
        return Color::orange;
    // Work in progress takes the green away even from a ready service, leaving the secondary
    // colour. Protection that is enabling does not: with a ready, idle setup the circling arrows
    // are drawn in green.
    if (setup == SetupState::ready && !isBusy)
        return Color::green;
    return Color::secondary;
}

// None hides the message line. The order decides which sentence is shown when several apply.
std::optional<std::string> LidWakeSectionState::message() const {
    // Has to come before the isBusy test, which would otherwise hide this explanation whenever
    // both flags are set.
    if (isWaitingForSystem)
        return localized(
            "The system is still removing the background service. You can close Settings; Zavrino will "
            "continue when it finishes.");
    if (isBusy)
        return std::nullopt;
    if (cleanupPending)
        return lidWakeStatusText(LidWakeStatusKind::turnOffFailed, preventsSystemSleep());
    // Comes before the issue: while approval is missing, the line says how to give it, and an
    // issue can still be read in troubleshootingContent().
    if (setup == SetupState::needsApproval) {
        if (administration)
            return localizedFormat("An administrator enables and starts the background service with:\n%@",
                                   "a shell command", administration->enableCommand);
        return localized("Allow Zavrino in System Settings → General → Login Items & Extensions.");
    }
    if (issue) {
        // Only the location's sentence tells the person what to do; any other issue's own text waits in
        // the Troubleshooting group.
        if (issue->kind == SetupIssueKind::installationLocation)
            return issue->message(administration);
        return localized(kNeedsAttentionMessage);
    }
    // Covers a request that did not lead to a ready service and left no issue behind, such as
    // isRequested with notInstalled.
    if (isRequested && setup != SetupState::ready)
        return localized(kNeedsAttentionMessage);
    if (protection == Protection::failed)
        return lidWakeStatusText(externalSettingChanged ? LidWakeStatusKind::keepsBeingInterrupted
                                                        : LidWakeStatusKind::temporarilyUnavailable,
                                 preventsSystemSleep());
    return std::nullopt;
}

bool LidWakeSectionState::offersRecovery() const {
    return protection == Protection::failed || issue || (isRequested && setup != SetupState::ready);
}

LidWakeSectionState::Action LidWakeSectionState::action() const {
    // Without System Settings to open, the message line's command is the way on, and the section sees
    // the administrator's change at its next refresh.
    if (setup == SetupState::needsApproval)
        return administration ? Action::none : Action::openSystemSettings;
    // A recovery action of none means two things. With an issue, there is no remedy to offer, so
    // no button appears. Without one, as when the protection failed on a ready setup, the test
    // lets it pass and the result is tryAgain.
    if (!offersRecovery() || (recoveryAction == LidWakeSetup::RecoveryAction::none && issue))
        return Action::none;
    return recoveryAction == LidWakeSetup::RecoveryAction::reinstall ? Action::repair : Action::tryAgain;
}

std::string LidWakeSectionState::actionTitle() const {
    switch (action()) {
        case Action::openSystemSettings:
            return localized("Open System Settings");
        case Action::repair:
            return localized("Repair Background Service");
        case Action::tryAgain:
            return localized("Try Again");
        case Action::none:
            break;
    }
    return {};
}

// Details alone do not bring up the group; troubleshootingContent() adds them to whatever else is
// listed.
bool LidWakeSectionState::hasTroubleshooting() const {
    return issue || problem || cleanupPending;
}

// The order is the issue, its details, the coordinator's problem and then the manual restore text.
// The problem is compared with the issue's finished message, so only an exact match is dropped.
std::vector<std::string> LidWakeSectionState::troubleshootingContent() const {
    std::vector<std::string> lines;
    if (issue)
        lines.push_back(issue->message(administration));
    if (issueDetails)
        lines.push_back(*issueDetails);
    // The same sentence twice says nothing new.
    if (problem && !(issue && issue->message(administration) == *problem))
        lines.push_back(*problem);
    if (cleanupPending)
        lines.push_back(lidWakeManualRestoreText(administration));
    return lines;
}

}  // namespace zavrino
