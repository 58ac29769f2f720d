#pragma once

#include <optional>
#include <string>

namespace zavrino::platform {

/// What the caller sets on the standard About panel; everything else comes from the application
/// bundle's information.
struct AboutPanelOptions {
    /// The name shown in large type; the bundle's name when none.
    std::optional<std::string> applicationName;

    bool operator==(const AboutPanelOptions&) const = default;
};

/// The application's standard About panel. Main thread only.
class AboutPanel {
  public:
    virtual ~AboutPanel() = default;
    /// Shows the panel (or brings it to the front when it is already shown). Does not wait for it.
    virtual void show(const AboutPanelOptions& options) = 0;
};

}  // namespace zavrino::platform
