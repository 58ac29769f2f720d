/*
 * Converts stop reasons to their names and back. `toString` holds the only name table, and
 * `fromString` searches `allCases` for the reason whose name equals the text, so a reason left out
 * of that array could not be read back.
 */
#include "app/engine/StopReason.hpp"

#include "app/engine/CaseLookup.hpp"

namespace zavrino {

const std::array<StopReason, 7>& StopReason::allCases() {
    static constexpr std::array<StopReason, 7> cases{
        user, expired, battery, lowBattery, thermalPressure, applicationExit, systemSleep};
    return cases;
}

std::optional<StopReason> StopReason::fromString(std::string_view text) {
    // The comparison is case-sensitive: "lowBattery" is found, "lowbattery" gives none.
    return findCase(allCases(), [&](StopReason r) { return r.toString() == text; });
}

std::string_view StopReason::toString() const {
    switch (value_) {
        case user:
            return "user";
        case expired:
            return "expired";
        case battery:
            return "battery";
        case lowBattery:
            return "lowBattery";
        case thermalPressure:
            return "thermalPressure";
        case applicationExit:
            return "applicationExit";
        case systemSleep:
            return "systemSleep";
    }
    return {};
}

}  // namespace zavrino
