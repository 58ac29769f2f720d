#include "app/engine/StopReason.hpp"

namespace zavrino {

const std::array<StopReason, 7>& StopReason::allCases() {
    static constexpr std::array<StopReason, 7> cases{
        user, expired, battery, lowBattery, thermalPressure, applicationExit, systemSleep};
    return cases;
}

std::optional<StopReason> StopReason::fromString(std::string_view text) {
    for (StopReason r : allCases()) {
        if (r.toString() == text)
            return r;
    }
    return std::nullopt;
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
