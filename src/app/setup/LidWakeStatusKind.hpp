#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ServiceAdministration.hpp"

namespace zavrino {

/// The status and problem lines of lid-closed protection. One byte, 0 to 14 in this order.
enum class LidWakeStatusKind : std::uint8_t {
    active = 0,
    enabling = 1,
    needsAttention = 2,
    paused = 3,
    turnOffFailed = 4,
    temporarilyUnavailable = 5,
    keepsBeingInterrupted = 6,
    stopped = 7,
    startFailed = 8,
    sleepSettingUnreadable = 9,
    unconfirmed = 10,
    reEnabling = 11,
    pausedAfterRepeatedChanges = 12,
    changedByAnotherApp = 13,
    ownedByAnotherInstance = 14,
};

/// The feature's texts come in two wordings, chosen by the caller at the moment the text is produced:
/// `preventsSystemSleep` is true on a Mac without an internal battery ("System sleep prevention",
/// "Prevent System Sleep") and false on one with a battery ("Lid-closed protection"). Each text is a
/// localization key, looked up at every call; nothing is cached and no caller stores the choice.

/// The status or problem line of `kind`.
std::string lidWakeStatusText(LidWakeStatusKind kind, bool preventsSystemSleep);
/// The feature's title: "Lid-Closed Wakefulness" or "Prevent System Sleep".
std::string lidWakeFeatureTitle(bool preventsSystemSleep);
/// The feature's switch: "Keep awake with lid closed" or "Prevent System Sleep".
std::string lidWakeToggleLabel(bool preventsSystemSleep);
/// What the feature does, one or two sentences.
std::string lidWakeFeatureDescription(bool preventsSystemSleep);
/// How a person restores the system sleep setting by hand when the daemon could not: the machine's
/// command, which `administration` names where an administrator runs the daemon (this Linux system).
std::string lidWakeManualRestoreText(const std::optional<platform::ServiceAdministration>& administration);

}  // namespace zavrino
