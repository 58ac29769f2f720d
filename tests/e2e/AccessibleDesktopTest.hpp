#pragma once

#include <memory>
#include <string>

#include "AccessibilityBus.hpp"
#include "DesktopTest.hpp"
#include "TempDir.hpp"

namespace zavrino::testing {

/// A whole-program check that sees the application as assistive technology does: its controls are found
/// by their accessible names on the display's accessibility bus and clicked where they are drawn, as a
/// person would click them. A failed test also prints what the application showed.
class AccessibleDesktopTest : public DesktopTest {
  protected:
    void SetUp() override;
    std::string diagnostics() override;

    /// Brings up the display's accessibility bus; by default one of the test's own, on a session bus of
    /// its own. Called by `SetUp` once the display is there.
    virtual std::unique_ptr<AccessibilityBus> startAccessibility();

    /// Clicks the showing control of the application named `name` where it is drawn; false (and the
    /// failure recorded) when none showed up.
    bool click(const std::string& name);
    /// Whether the application shows the text `text` now (alone, or as part of a longer one).
    bool shows(const std::string& text);
    /// "Settings…" from the menu's "More…"; answers the settings window.
    std::string openSettings(const std::string& trayIcon);
    /// Keeps a picture of the display in the test's output folder.
    void keepScreenshot(const std::string& name);

    TempDir scratch_;
    std::unique_ptr<AccessibilityBus> accessibility_;
};

}  // namespace zavrino::testing
