/*
 * Turns a status of the lid-wake feature, or one of its fixed labels, into the localized string
 * the user reads. Most functions build a pair of wordings and hand it to one selector, which looks
 * up only the wording that fits the machine. The manual restore text takes no pair: it depends on
 * whether service administration data is given. No function keeps state, so a text is worked out
 * anew at each call.
 */
#include "app/setup/LidWakeStatusKind.hpp"

#include <string_view>

#include "foundation/Localized.hpp"

namespace zavrino {

namespace {

/// The line with an internal battery, then the one without.
struct Wordings {
    // Comes first because the pairs below are filled by position: swapping the two members would
    // still compile and would show each machine the other's wording.
    std::string_view lidClosed;
    std::string_view systemSleep;
};

// Both members view string literals, which live as long as the program, so the pair can be
// returned by value without owning any text.
Wordings statusWordings(LidWakeStatusKind kind) {
    using Kind = LidWakeStatusKind;
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a status is added without its wordings.
    switch (kind) {
        case Kind::active:
            return {"Lid-closed protection active", "System sleep prevention active"};
        case Kind::enabling:
            return {"Enabling lid-closed protection…", "Enabling system sleep prevention…"};
        case Kind::needsAttention:
            return {"Lid-closed protection needs attention", "System sleep prevention needs attention"};
        case Kind::paused:
            return {"Lid-closed protection paused", "System sleep prevention paused"};
        case Kind::turnOffFailed:
            return {"Lid-closed protection could not be turned off. Please try again.",
                    "System sleep prevention could not be turned off. Please try again."};
        case Kind::temporarilyUnavailable:
            return {"Lid-closed protection is temporarily unavailable. Please try again.",
                    "System sleep prevention is temporarily unavailable. Please try again."};
        case Kind::keepsBeingInterrupted:
            // Adjacent literals are joined into one, so these three make two wordings: the last
            // two become a single sentence ending in "then try again." The comma after the first
            // separates the pair, and the space before a break is part of the text.
            return {
                "Lid-closed protection keeps being interrupted. Close other keep-awake apps, then try again.",
                "System sleep prevention keeps being interrupted. Close other keep-awake apps, then try "
                "again."};
        case Kind::stopped:
            return {"Lid-closed protection stopped. Check the background service before trying again.",
                    "System sleep prevention stopped. Check the background service before trying again."};
        case Kind::startFailed:
            return {"Lid-closed protection could not start. Normal keep-awake remains active.",
                    "System sleep prevention could not start. Normal keep-awake remains active."};
        case Kind::sleepSettingUnreadable:
            return {
                "Unable to read the system sleep setting. Lid-closed protection is paused. Normal keep-awake "
                "remains active.",
                "Unable to read the system sleep setting. System sleep prevention is paused. Normal "
                "keep-awake remains active."};
        case Kind::unconfirmed:
            return {"Unable to confirm lid-closed protection. Normal keep-awake remains available.",
                    "Unable to confirm system sleep prevention. Normal keep-awake remains available."};
        case Kind::reEnabling:
            return {"Re-enabling lid-closed protection…", "Re-enabling system sleep prevention…"};
        case Kind::pausedAfterRepeatedChanges:
            return {
                "Lid-closed protection was paused after repeated system sleep setting changes. Stop the "
                "conflicting tool, then try again.",
                "System sleep prevention was paused after repeated system sleep setting changes. Stop the "
                "conflicting tool, then try again."};
        case Kind::changedByAnotherApp:
            return {
                "The system sleep setting was changed by another app or system process. Lid-closed "
                "protection is paused. Normal keep-awake remains active.",
                "The system sleep setting was changed by another app or system process. System sleep "
                "prevention is paused. Normal keep-awake remains active."};
        case Kind::ownedByAnotherInstance:
            return {
                "Another Zavrino instance owns lid-closed protection. Stop it there before removing or "
                "reinstalling the background service.",
                "Another Zavrino instance owns system sleep prevention. Stop it there before removing or "
                "reinstalling the background service."};
    }
    // Reached only by a value that is no enumerator, such as 15 cast to the type, which its
    // one-byte storage can hold. Such a value reads like `needsAttention`; without this return the
    // function would run off its end, which is undefined.
    return {"Lid-closed protection needs attention", "System sleep prevention needs attention"};
}

// True picks the second wording, false the first. The result is an owning string, so it stays
// valid after a temporary pair passed in here is gone.
std::string choose(const Wordings& wordings, bool preventsSystemSleep) {
    return localized(preventsSystemSleep ? wordings.systemSleep : wordings.lidClosed);
}

}  // namespace

// For example, `paused` with true gives the pair for `paused` and then looks up "System sleep
// prevention paused".
std::string lidWakeStatusText(LidWakeStatusKind kind, bool preventsSystemSleep) {
    return choose(statusWordings(kind), preventsSystemSleep);
}

std::string lidWakeFeatureTitle(bool preventsSystemSleep) {
    // The braces build a temporary pair that lives until the call is finished, which is long
    // enough because `choose` returns a string of its own.
    return choose({"Lid-Closed Wakefulness", "Prevent System Sleep"}, preventsSystemSleep);
}

std::string lidWakeToggleLabel(bool preventsSystemSleep) {
    // The second wording is the same key as in the title above, so on a machine without a battery
    // the switch and the title share one translation.
    return choose({"Keep awake with lid closed", "Prevent System Sleep"}, preventsSystemSleep);
}

std::string lidWakeFeatureDescription(bool preventsSystemSleep) {
    return choose({"While a keep-awake session is active, your Mac can keep running with the lid closed. "
                   "Requires an authorized background service.",
                   "While a keep-awake session is active, system sleep is disabled, including manual sleep. "
                   "Requires an authorized background service."},
                  preventsSystemSleep);
}

// The presence of `administration` alone decides which command is shown; an empty
// `restoreSleepCommand` would still take the first branch.
std::string lidWakeManualRestoreText(const std::optional<platform::ServiceAdministration>& administration) {
    // The command is passed as an argument for `%@`, so the key stays the same whatever command
    // the machine uses.
    if (administration)
        return localizedFormat(
            "Stop other keep-awake tools before manually running: %@. This also clears their system sleep "
            "setting.",
            "a shell command", administration->restoreSleepCommand);
    // Here the command is part of the key itself, so editing it also changes the key that
    // translations are looked up by.
    return localized(
        "Stop other keep-awake tools before manually running: sudo pmset -a disablesleep 0. This also clears "
        "their system sleep setting.");
}

}  // namespace zavrino
