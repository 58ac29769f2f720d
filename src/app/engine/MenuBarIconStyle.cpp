/*
 * Turns a menu-bar icon style into its stored name, its localized title and its image name, and
 * reads the stored name back. Parsing walks the list of cases and compares names, so a new style
 * has to be added to that list as well as to the three switches, or its stored name could not be
 * read back.
 */
#include "app/engine/MenuBarIconStyle.hpp"

#include "app/engine/CaseLookup.hpp"
#include "foundation/Localized.hpp"

namespace zavrino {

const std::array<MenuBarIconStyle, 3>& MenuBarIconStyle::allCases() {
    static constexpr std::array<MenuBarIconStyle, 3> cases{owl, coffee, pill};
    return cases;
}

std::optional<MenuBarIconStyle> MenuBarIconStyle::fromString(std::string_view text) {
    return findCase(allCases(), [&](MenuBarIconStyle s) { return s.toString() == text; });
}

std::string_view MenuBarIconStyle::toString() const {
    switch (value_) {
        case owl:
            return "owl";
        case coffee:
            return "coffee";
        case pill:
            return "pill";
    }
    // Reached only when value_ holds none of the enumerators, since every case above returns.
    return {};
}

std::string MenuBarIconStyle::styleTitle() const {
    switch (value_) {
        case owl:
            return localized("Owl");
        case coffee:
            return localized("Coffee cup");
        case pill:
            return localized("Pill");
    }
    return {};
}

std::string_view MenuBarIconStyle::iconResource(bool active) const {
    switch (value_) {
        case owl:
            return active ? "MenuBarOwlAwake" : "MenuBarOwlAsleep";
        case coffee:
            return active ? "MenuBarCoffeeActive" : "MenuBarCoffeeInactive";
        case pill:
            return active ? "MenuBarPillActive" : "MenuBarPillInactive";
    }
    return {};
}

}  // namespace zavrino
