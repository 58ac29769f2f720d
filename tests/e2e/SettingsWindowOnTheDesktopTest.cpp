#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "AccessibilityBus.hpp"
#include "DesktopTest.hpp"
#include "Eventually.hpp"
#include "ScreenCapture.hpp"
#include "TempDir.hpp"
#include "app/engine/UsageHistoryFile.hpp"
#include "foundation/Paths.hpp"
#include "foundation/UserDefaults.hpp"
#include "platform/GlobalShortcutStorage.hpp"
#include "platform/simulated/SimulatedPowerAssertions.hpp"

namespace zavrino {
namespace {

/// The settings window of the running application on a machine with a battery, found and clicked
/// through what assistive technology sees of it.
class SettingsWindowOnTheDesktopTest : public testing::DesktopTest {
  protected:
    static constexpr const char* kTitles = "^(General|Shortcuts|Advanced|Protection|Statistics)$";

    void SetUp() override {
        DesktopTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // A short path: the bus's socket lives there.
        accessibility_.emplace(server_.display(), scratch_.path() / "accessibility");
        ASSERT_TRUE(accessibility_->ready())
            << "no accessibility bus: at-spi2-core and dbus-daemon are needed";
        for (std::vector<std::string> change :
             {std::vector<std::string>{"battery", "80"}, {"power-source", "ac"}}) {
            const auto outcome = machine(change);
            ASSERT_EQ(outcome.status, 0) << outcome.output;
        }
        writeHistory();
    }

    /// A small usage history: four of the last seven days with time kept awake, and three sessions.
    void writeHistory() {
        const auto now = std::chrono::system_clock::now();
        UsageStatisticsSnapshot history;
        for (int daysAgo : {0, 1, 3, 5}) {
            const std::time_t day =
                std::chrono::system_clock::to_time_t(now - std::chrono::hours(24 * daysAgo));
            std::tm local{};
            localtime_r(&day, &local);
            char key[16];
            std::strftime(key, sizeof key, "%Y-%m-%d", &local);
            history.days[key] = 1800.0 * (daysAgo + 1);
            history.totalSeconds += 1800.0 * (daysAgo + 1);
        }
        for (int daysAgo : {1, 3, 5}) {
            UsageRecord record;
            record.id = Uuid::random();
            record.startedAt = Date::fromSystemClock(now - std::chrono::hours(24 * daysAgo));
            record.seconds = 1800.0 * (daysAgo + 1);
            record.preset = daysAgo == 1 ? std::optional<std::int64_t>(3600) : std::nullopt;
            record.customSeconds =
                daysAgo == 1 ? std::nullopt : std::optional<double>(1800.0 * (daysAgo + 1));
            record.outcome = daysAgo == 1 ? UsageRecord::Outcome::manual : UsageRecord::Outcome::expired;
            history.records.push_back(record);
        }
        history.totalSessions = static_cast<std::int64_t>(history.records.size());
        UsageHistoryFile(UsageHistoryFile::defaultLocation(platform::Paths::simulated(root_.path())))
            .write(history);
    }
    void TearDown() override {
        if (HasFailure() && application_ && !application_->wait(std::chrono::milliseconds(0)))
            std::printf("What the application shows:\n%s\n",
                        accessibility_->describe(application_->pid()).c_str());
        DesktopTest::TearDown();
    }

    /// Clicks the application's control named `name` where it is drawn.
    bool click(const std::string& name) {
        std::optional<testing::AccessibilityBus::Element> control;
        const bool found = testing::eventually([&] {
            control =
                accessibility_->find(application_->pid(), name,
                                     {"push button", "toggle button", "check box", "page tab", "switch"});
            return control.has_value();
        });
        EXPECT_TRUE(found) << "no control \"" << name << "\" shows";
        return found && xdotool({"mousemove", std::to_string(control->centreX()),
                                 std::to_string(control->centreY()), "click", "1"})
                                .status == 0;
    }

    /// The visible settings windows.
    std::vector<std::string> settingsWindows() { return windows({"--name", kTitles}); }

    /// The settings window's size once it is titled `title`; none when it did not come to that. The
    /// window takes a tab's title as the tab is selected and the tab's size a moment later, once the
    /// program's event loop lays it out: the size is read only after the program has answered on the
    /// accessibility bus since the title showed, which it does after that layout.
    std::optional<std::pair<int, int>> sizeWhenTitled(const std::string& title) {
        std::optional<std::pair<int, int>> size;
        testing::eventually([&] {
            const auto found = windows({"--name", "^" + title + "$"});
            if (found.size() != 1 || !accessibility_->find(application_->pid(), title).has_value())
                return false;
            std::smatch match;
            const std::string geometry = xdotool({"getwindowgeometry", found.front()}).output;
            if (!std::regex_search(geometry, match, std::regex("Geometry: ([0-9]+)x([0-9]+)")))
                return false;
            size = std::make_pair(std::stoi(match[1]), std::stoi(match[2]));
            return true;
        });
        return size;
    }

    platform::UserDefaults defaults() const {
        return platform::UserDefaults(std::string(platform::kApplicationDefaultsDomain),
                                      platform::Paths::simulated(root_.path()));
    }
    std::size_t heldAssertions() const {
        return platform::SimulatedPowerAssertions::held(platform::Paths::simulated(root_.path())).size();
    }

    testing::TempDir scratch_;
    std::optional<testing::AccessibilityBus> accessibility_;
};

TEST_F(SettingsWindowOnTheDesktopTest,
       EveryTabFromSettingsInTheMenuASwitchWrittenThroughAndARecordedShortcut) {
    startApplication(std::nullopt, accessibility_->environment());
    const auto trayIcon = waitForTrayIcon();
    ASSERT_FALSE(trayIcon.empty());
    // "Settings…" under "More…": Up wraps to "More…", Right opens it, "Settings…" follows the first item.
    ASSERT_TRUE(chooseFromMenu(trayIcon, {"Up", "Right", "Down", "Return"}));
    const auto general = sizeWhenTitled("General");
    ASSERT_TRUE(general) << "no settings window on General";
    EXPECT_EQ(general->first, 480);

    // Every tab: the window keeps its width, takes the height of the tab, and is titled by it.
    std::map<std::string, std::pair<int, int>> sizes;
    for (const std::string tab : {"Shortcuts", "Advanced", "Protection", "Statistics", "General"}) {
        SCOPED_TRACE(tab);
        ASSERT_TRUE(click(tab));
        const auto size = sizeWhenTitled(tab);
        ASSERT_TRUE(size);
        sizes[tab] = *size;
        EXPECT_EQ(size->first, 480);
        EXPECT_TRUE(testing::saveScreenshot(server_.display(), output_ / ("settings-" + tab + ".png")));
    }
    EXPECT_GT(sizes["Statistics"].second, general->second);
    EXPECT_EQ(sizes["General"], *general) << "General shrinks back";
    EXPECT_EQ(settingsWindows().size(), 1u);
    // "Battery" is the Protection tab's section on a machine with a battery.
    ASSERT_TRUE(click("Protection"));
    EXPECT_TRUE(testing::eventually(
        [&] { return accessibility_->find(application_->pid(), "Stop on low battery").has_value(); }));

    // A switch writes its preference at once.
    ASSERT_TRUE(click("General"));
    EXPECT_FALSE(defaults().boolForKey("activateAtLaunch"));
    ASSERT_TRUE(click("Activate at launch"));
    EXPECT_TRUE(testing::eventually([&] { return defaults().boolForKey("activateAtLaunch"); }));

    // A combination recorded in the Shortcuts tab starts and stops a session at once.
    ASSERT_TRUE(click("Shortcuts"));
    ASSERT_TRUE(click("Toggle Zavrino"));
    ASSERT_EQ(xdotool({"key", "ctrl+alt+k"}).status, 0);
    const std::string key = platform::globalShortcutDefaultsKey("toggleZavrino");
    ASSERT_TRUE(testing::eventually([&] { return defaults().stringForKey(key) == "Ctrl+Alt+K"; }))
        << defaults().stringForKey(key).value_or("nothing");
    EXPECT_TRUE(testing::saveScreenshot(server_.display(), output_ / "settings-Shortcuts-recorded.png"));
    EXPECT_TRUE(testing::eventually(
        [&] { return log().find("Shortcut toggleZavrino is active") != std::string::npos; }));
    ASSERT_EQ(xdotool({"key", "ctrl+alt+k"}).status, 0);
    EXPECT_TRUE(testing::eventually([&] { return heldAssertions() == 2; })) << machine({"assertions"}).output;
    ASSERT_EQ(xdotool({"key", "ctrl+alt+k"}).status, 0);
    EXPECT_TRUE(testing::eventually([&] { return heldAssertions() == 0; })) << machine({"assertions"}).output;

    // That session is in the statistics, beside the history the machine came with.
    ASSERT_TRUE(click("Statistics"));
    ASSERT_TRUE(sizeWhenTitled("Statistics"));
    EXPECT_TRUE(testing::eventually([&] {
        return accessibility_
            ->find(application_->pid(), "Duration ended", {}, testing::AccessibilityBus::Match::containing)
            .has_value();
    })) << "the history the machine came with";
    EXPECT_TRUE(
        testing::saveScreenshot(server_.display(), output_ / "settings-Statistics-after-a-session.png"));

    // With the window open on every tab, the lid helper still accepts the program as its client.
    EXPECT_EQ(daemonsVerdict(), "accepted");

    // Ctrl+W closes the window. Started again from the desktop (Activate on the session bus), the
    // running program opens it anew on General, once however often it is asked.
    ASSERT_EQ(xdotool({"key", "ctrl+w"}).status, 0);
    EXPECT_TRUE(testing::eventually([&] { return settingsWindows().empty(); }));
    const auto gdbus = testing::findProgram("gdbus");
    ASSERT_TRUE(gdbus) << "gdbus (libglib2.0-bin) is missing";
    for (int i = 0; i < 2; ++i) {
        const auto activated = testing::runProgram(
            *gdbus,
            {"call", "--session", "--dest", "com.quillmarsh.zavrino", "--object-path",
             "/com/quillmarsh/zavrino", "--method", "org.freedesktop.Application.Activate", "{}"},
            accessibility_->environment());
        EXPECT_EQ(activated.status, 0) << activated.output;
    }
    EXPECT_TRUE(sizeWhenTitled("General"));
    EXPECT_EQ(settingsWindows().size(), 1u);
    ASSERT_TRUE(chooseFromMenu(trayIcon, {"Up", "Right", "Down", "Return"}));
    EXPECT_TRUE(sizeWhenTitled("General"));
    EXPECT_EQ(settingsWindows().size(), 1u) << "\"Settings…\" brings the same window forward";
}

}  // namespace
}  // namespace zavrino
