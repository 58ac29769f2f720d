#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zavrino::platform {

/// A modal alert as the application builds it.
struct Alert {
    enum class Icon { informational, warning, critical };

    std::string message;
    std::string informativeText;
    /// Titles from left to right as the person reads them; the first is the one a person expects
    /// to choose.
    std::vector<std::string> buttons;
    /// The button that Return chooses.
    std::optional<std::size_t> defaultButton = 0;
    /// The button that Escape chooses.
    std::optional<std::size_t> escapeButton;
    Icon icon = Icon::warning;
    /// A system symbol shown in place of the icon ("timer", "battery.25percent"…), when set.
    std::optional<std::string> symbolName;

    bool operator==(const Alert&) const = default;
};

/// Shows alerts modally. Used only on the main thread.
class AlertPresenter {
  public:
    virtual ~AlertPresenter() = default;
    /// Brings the application to the front, ignoring other applications, shows the alert and waits
    /// for the person's choice; answers the index of the chosen button.
    virtual std::size_t runModal(const Alert& alert) = 0;
};

}  // namespace zavrino::platform
