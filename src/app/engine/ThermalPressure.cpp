/*
 * Translates thermal pressure between the platform's number, the enum value and its name. Name
 * lookup goes through `allCases` and `toString`, so both must cover a newly added value.
 */
#include "app/engine/ThermalPressure.hpp"

#include "app/engine/CaseLookup.hpp"

namespace zavrino {

const std::array<ThermalPressure, 5>& ThermalPressure::allCases() {
    static constexpr std::array<ThermalPressure, 5> cases{nominal, fair, serious, critical, unknown};
    return cases;
}

std::optional<ThermalPressure> ThermalPressure::fromString(std::string_view text) {
    return findCase(allCases(), [&](ThermalPressure p) { return p.toString() == text; });
}

ThermalPressure ThermalPressure::fromThermalState(std::int64_t state) {
    // Unlisted numbers such as -1 or 4 become `unknown`, which `isElevated` does not count as
    // elevated.
    switch (state) {
        case 0:
            return nominal;
        case 1:
            return fair;
        case 2:
            return serious;
        case 3:
            return critical;
        default:
            return unknown;
    }
}

std::string_view ThermalPressure::toString() const {
    switch (value_) {
        case nominal:
            return "nominal";
        case fair:
            return "fair";
        case serious:
            return "serious";
        case critical:
            return "critical";
        case unknown:
            return "unknown";
    }
    // This fallback is also a case name, so every result of `toString` can be read back by
    // `fromString`.
    return "unknown";
}

}  // namespace zavrino
