#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/lidwake/LidWakeCoordinator.hpp"
#include "app/setup/LidWakeSetup.hpp"
#include "app/setup/SetupIssue.hpp"
#include "platform/ServiceAdministration.hpp"

namespace zavrino {

/// What the background-service section of the settings shows, as plain values: the fields it reads of
/// the setup and of the coordinator, and everything it derives from them. Each derived value is a
/// function of those fields alone, evaluated anew at every drawing; nothing is cached, and every text
/// that names the feature asks `readInternalBattery` at the moment it is made.
///
/// `read` reads the models' observable properties, so a drawing that calls it inside observation
/// tracking is drawn again when any of them changes. No Qt; main thread only.
struct LidWakeSectionState {
    /// The colour of the status symbol and text.
    enum class Color { secondary, orange, green };
    /// The one action button under the message line.
    enum class Action { none, openSystemSettings, repair, tryAgain };

    // Read from the setup.
    LidWakeSetup::State setup = LidWakeSetup::State::notInstalled;
    bool isRequested = false;
    bool isBusy = false;
    bool isUpdating = false;
    bool isWaitingForSystem = false;
    std::optional<SetupIssue> issue;
    LidWakeSetup::RecoveryAction recoveryAction = LidWakeSetup::RecoveryAction::none;
    std::optional<std::string> issueDetails;
    bool issueIsRemoteUnknown = false;
    /// Whether the machine has an internal battery; none counts as having one.
    LidWakeSetup::ReadInternalBattery readInternalBattery;

    // Read from the coordinator.
    LidWakeCoordinator::State protection = LidWakeCoordinator::State::idle;
    bool externalSettingChanged = false;
    std::optional<std::string> problem;
    bool cleanupPending = false;
    bool needsManualCleanup = false;

    /// Where an administrator approves and removes the background service (this Linux system): how. The
    /// approval then waits for the administrator's command, shown in place of System Settings.
    std::optional<platform::ServiceAdministration> administration;

    static LidWakeSectionState read(
        const LidWakeSetup& setup, const LidWakeCoordinator& coordinator,
        std::optional<platform::ServiceAdministration> administration = std::nullopt);

    /// The wording selector: true on a machine without an internal battery, asked anew at each call.
    bool preventsSystemSleep() const;

    /// The section's header, switch and footer.
    std::string title() const;
    std::string toggleLabel() const;
    std::string description() const;

    std::string statusText() const;
    /// A system symbol name.
    std::string statusSymbol() const;
    Color statusColor() const;
    std::optional<std::string> message() const;
    bool offersRecovery() const;
    Action action() const;
    /// The action button's title; empty for `Action::none`.
    std::string actionTitle() const;
    bool hasTroubleshooting() const;
    /// The Troubleshooting group's lines, top to bottom.
    std::vector<std::string> troubleshootingContent() const;
    /// "Remove Background Service…" is offered.
    bool offersRemoval() const { return setup != LidWakeSetup::State::notInstalled; }
};

}  // namespace zavrino
