/*
 * Adds the accessibility bus to the desktop test and drives the application through it. SetUp
 * brings the bus up after the base class has its display; click, shows and diagnostics then look
 * the application up by process id on each call, so they need application_ to be set. Clicks go
 * through xdotool at screen coordinates, not through the bus.
 */
#include "AccessibleDesktopTest.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "Eventually.hpp"
#include "ScreenCapture.hpp"

namespace zavrino::testing {

void AccessibleDesktopTest::SetUp() {
    DesktopTest::SetUp();
    // A fatal failure or skip in the base SetUp returns from that function alone, so it has to be
    // checked before its display is used.
    if (IsSkipped() || HasFatalFailure())
        return;
    accessibility_ = startAccessibility();
    ASSERT_TRUE(accessibility_ && accessibility_->ready())
        << "no accessibility bus: at-spi2-core and dbus-daemon are needed";
}

std::unique_ptr<AccessibilityBus> AccessibleDesktopTest::startAccessibility() {
    return std::make_unique<AccessibilityBus>(server_.display(), scratch_ / "accessibility");
}

std::string AccessibleDesktopTest::diagnostics() {
    std::string text = DesktopTest::diagnostics();
    // This may run after SetUp stopped early, so either pointer can be null.
    if (accessibility_ && application_ && !application_->wait(std::chrono::milliseconds(0)))
        text += "\nWhat the application shows:\n" + accessibility_->describe(application_->pid());
    return text;
}

bool AccessibleDesktopTest::click(const std::string& name) {
    std::optional<AccessibilityBus::Element> control;
    const bool found = eventually([&] {
        // The roles leave out labels, so a caption with the same text is not taken for the
        // control.
        control = accessibility_->find(
            application_->pid(), name,
            {"push button", "toggle button", "check box", "radio button", "page tab", "switch"});
        return control.has_value();
    });
    EXPECT_TRUE(found) << "no control \"" << name << "\" shows";
    if (!found)
        return false;
    // The centre is worked out from the extents: x 100 and width 50 give 125.
    return xdotool({"mousemove", std::to_string(control->centreX()), std::to_string(control->centreY()),
                    "click", "1"})
               .status == 0;
}

bool AccessibleDesktopTest::shows(const std::string& text) {
    // Looks once without waiting, so text that is still to appear needs polling by the caller.
    return accessibility_->find(application_->pid(), text, {}, AccessibilityBus::Match::containing)
        .has_value();
}

std::string AccessibleDesktopTest::openSettings(const std::string& trayIcon) {
    // Taken before the menu is used, since the settings window is recognised as one missing from
    // this list.
    const auto before = applicationWindows();
    // Up wraps to "More…", Right opens it at "Allow Display to Sleep"; "Settings…" is next.
    if (!chooseFromMenu(trayIcon, {"Up", "Right", "Down", "Return"}))
        return {};
    std::string window;
    EXPECT_TRUE(eventually([&] {
        for (const auto& each : applicationWindows()) {
            if (std::find(before.begin(), before.end(), each) == before.end())
                window = each;
        }
        return !window.empty();
    })) << "no settings window";
    return window;
}

void AccessibleDesktopTest::keepScreenshot(const std::string& name) {
    saveScreenshot(server_.display(), output_ / name);
}

}  // namespace zavrino::testing
