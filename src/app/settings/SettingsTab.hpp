#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zavrino {

/// The tabs of the settings window, in the order of its tab bar. Only the selection of the window;
/// never stored.
enum class SettingsTab { general, shortcuts, advanced, protection, statistics };

/// One entry of the tab bar: its tab, its symbol and its title's text (a localization key).
struct SettingsTabItem {
    SettingsTab tab;
    std::string_view title;
    std::string_view symbol;

    /// The localized title.
    std::string localizedTitle() const;
};

/// Every tab in tab-bar order.
const std::array<SettingsTabItem, 5>& settingsTabItems();
const SettingsTabItem& settingsTabItem(SettingsTab tab);

}  // namespace zavrino
