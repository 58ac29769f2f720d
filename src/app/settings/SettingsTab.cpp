/*
 * Holds the fixed table of tab titles and symbols, and translates a title only when it is asked
 * for.
 */
#include "app/settings/SettingsTab.hpp"

#include "foundation/Localized.hpp"

namespace zavrino {

std::string SettingsTabItem::localizedTitle() const {
    return localized(title);
}

const std::array<SettingsTabItem, 5>& settingsTabItems() {
    static const std::array<SettingsTabItem, 5> items = {{
        {SettingsTab::general, "General", "gearshape"},
        {SettingsTab::shortcuts, "Shortcuts", "keyboard"},
        {SettingsTab::advanced, "Advanced", "slider.horizontal.3"},
        {SettingsTab::protection, "Protection", "shield.lefthalf.filled"},
        {SettingsTab::statistics, "Statistics", "chart.bar.xaxis"},
    }};
    return items;
}

// Indexes by enum value, so the rows must keep the order of `SettingsTab`: `advanced` is 2 and
// finds the third row.
const SettingsTabItem& settingsTabItem(SettingsTab tab) {
    return settingsTabItems()[static_cast<std::size_t>(tab)];
}

}  // namespace zavrino
