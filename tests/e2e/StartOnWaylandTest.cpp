#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "DesktopTest.hpp"
#include "Eventually.hpp"
#include "MockBuses.hpp"
#include "ScopedEnvironment.hpp"
#include "platform/qt/DisplayCheck.hpp"

namespace zavrino::testing {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

/// A Wayland desktop beside the X11 one: a compositor (weston, headless) at "wayland-0" of a runtime
/// folder of the test's own, a socket there that nobody listens on any more, and a tray host on the
/// session bus that takes status items over D-Bus as a Wayland desktop's does.
class StartOnWaylandTest : public DesktopTest {
  protected:
    StartOnWaylandTest() {
        for (const char* name : {"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR"})
            unset_.set(name, std::nullopt);
    }

    void SetUp() override {
        DesktopTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const auto weston = findProgram("weston");
        ASSERT_TRUE(weston) << "weston (a Debian package the Makefile installs) is missing";
        ASSERT_EQ(::chmod(runtime().c_str(), 0700), 0);
        compositor_.emplace(std::vector<std::string>{weston->string(), "--backend=headless-backend.so",
                                                     "--shell=kiosk-shell.so", "--socket=wayland-0",
                                                     "--idle-time=0", "--no-config"},
                            std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime().string()}, std::nullopt,
                            output_ / "weston.log");
        ASSERT_TRUE(eventually([&] { return platform::DisplayCheck::canOpenWayland(socket()); }, 60))
            << "weston did not come up";
        leaveStaleSocket(runtime() / "wayland-9");
        ASSERT_TRUE(buses_.ready());
        ASSERT_TRUE(buses_.startMock("status_notifier_watcher", kWatcher, MockBuses::Bus::session));
    }

    std::filesystem::path runtime() const { return runtime_.path(); }
    std::string socket() const { return (runtime() / "wayland-0").string(); }

    /// A socket file of a compositor that has gone: connecting to it is refused.
    static void leaveStaleSocket(const std::filesystem::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(descriptor, 0);
        EXPECT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(descriptor);
    }

    /// The status items that registered with the tray host since `forgetRegistrations`.
    std::size_t registrations() {
        platform::DBusConnection connection = buses_.connect(MockBuses::Bus::session);
        platform::DBusMessage reply =
            connection.call(kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "GetMethodCalls",
                            "s", "RegisterStatusNotifierItem");
        sd_bus_message* m = reply.get();
        std::size_t count = 0;
        sd_bus_message_enter_container(m, 'a', "(tav)");
        while (sd_bus_message_enter_container(m, 'r', "tav") > 0) {
            sd_bus_message_skip(m, "tav");
            sd_bus_message_exit_container(m);
            ++count;
        }
        return count;
    }

    void forgetRegistrations() {
        buses_.connect(MockBuses::Bus::session)
            .call(kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "ClearCalls", "");
    }

    std::string diagnostics() override {
        std::ostringstream weston;
        weston << std::ifstream(output_ / "weston.log").rdbuf();
        return DesktopTest::diagnostics() + "\nweston's log:\n" + weston.str();
    }

    /// None of Wayland's variables reaches the application unless a case names it.
    ScopedEnvironment unset_;
    TempDir runtime_;
    std::optional<BackgroundProgram> compositor_;
    MockBuses buses_;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Where Wayland is named, Zavrino runs on the compositor with its status item in the desktop's tray, the
// global shortcut (X11's alone) said to be off once; where no compositor answers, it names the Wayland
// display and why in one line and exits with status 1, never with Qt's abort.
TEST_F(StartOnWaylandTest, TheApplicationRunsOnARunningCompositorAndNamesAMissingOneInOneLine) {
    const std::string remedy =
        "; Zavrino needs one to show its status item: start it from a desktop session, or name a running "
        "display in WAYLAND_DISPLAY.";
    const std::string stale = (runtime() / "wayland-9").string();
    const std::string empty = (root_ / "empty-runtime").string();
    std::filesystem::create_directories(empty);
    struct Case {
        std::string what;
        std::vector<std::string> environment;
        /// The line it fails with; none where it runs.
        std::optional<std::string> line;
    };
    // The test's own environment names none of Wayland's variables (see the fixture), so a case leaves
    // unset what it does not name; DISPLAY is the X11 display with a tray unless a case empties it.
    const std::string runtimeDir = "XDG_RUNTIME_DIR=" + runtime().string();
    const std::vector<Case> cases = {
        {"only WAYLAND_DISPLAY", {"WAYLAND_DISPLAY=wayland-0", runtimeDir, "DISPLAY="}, std::nullopt},
        {"QT_QPA_PLATFORM=wayland beside a running X11 display",
         {"QT_QPA_PLATFORM=wayland", runtimeDir},
         std::nullopt},
        {"QT_QPA_PLATFORM=wayland without DISPLAY",
         {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=wayland-0", runtimeDir, "DISPLAY="},
         std::nullopt},
        {"an absolute WAYLAND_DISPLAY without XDG_RUNTIME_DIR",
         {"WAYLAND_DISPLAY=" + socket(), "DISPLAY="},
         std::nullopt},
        {"a WAYLAND_DISPLAY nobody listens on",
         {"WAYLAND_DISPLAY=wayland-9", runtimeDir, "DISPLAY="},
         "The display wayland-9 (WAYLAND_DISPLAY) cannot be opened: no compositor answers at " + stale +
             remedy},
        {"QT_QPA_PLATFORM=wayland, nobody listening, beside a running X11 display",
         {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=wayland-9", runtimeDir},
         "The display wayland-9 (WAYLAND_DISPLAY) cannot be opened: no compositor answers at " + stale +
             remedy},
        {"QT_QPA_PLATFORM=wayland, nobody at the default display",
         {"QT_QPA_PLATFORM=wayland", "XDG_RUNTIME_DIR=" + empty},
         "The display wayland-0 (the default, as WAYLAND_DISPLAY is not set) cannot be opened: no compositor "
         "answers at " +
             empty + "/wayland-0" + remedy},
        {"an absolute WAYLAND_DISPLAY nobody listens on",
         {"WAYLAND_DISPLAY=" + stale, "DISPLAY="},
         "The display " + stale + " (WAYLAND_DISPLAY) cannot be opened: no compositor answers at " + stale +
             remedy},
        {"XDG_RUNTIME_DIR unset",
         {"WAYLAND_DISPLAY=wayland-0", "DISPLAY="},
         "The display wayland-0 (WAYLAND_DISPLAY) cannot be opened: XDG_RUNTIME_DIR, the folder of its "
         "socket, "
         "is not set" +
             remedy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Not the X11 platform the desktop test names.
        std::vector<std::string> environment = {"QT_QPA_PLATFORM=",
                                                "DBUS_SESSION_BUS_ADDRESS=" + buses_.session().address};
        environment.insert(environment.end(), c.environment.begin(), c.environment.end());
        forgetRegistrations();
        startApplication(std::nullopt, environment);
        if (c.line) {
            const auto exited = application_->wait(std::chrono::seconds(60));
            ASSERT_TRUE(exited.has_value()) << log();
            EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 1)
                << "wait status " << *exited << ": " << log();
            const auto lines = linesOf(log());
            ASSERT_EQ(lines.size(), 1u) << log();
            EXPECT_NE(lines[0].find(*c.line), std::string::npos) << lines[0];
            continue;
        }
        const auto ended = [&] { return application_->wait(std::chrono::milliseconds(0)).has_value(); };
        EXPECT_TRUE(
            eventually([&] { return log().find("Zavrino started on") != std::string::npos || ended(); }, 60));
        ASSERT_FALSE(ended()) << log();
        EXPECT_TRUE(eventually([&] { return registrations() > 0; }, 60)) << "no status item in the tray";
        const std::string shortcutOff = "Global keyboard shortcuts need an X11 display";
        EXPECT_TRUE(eventually([&] { return occurrences(log(), shortcutOff) > 0; }, 60)) << log();
        ASSERT_TRUE(logOut()) << log();
        // Said once, and nothing else is missing.
        EXPECT_EQ(occurrences(log(), shortcutOff), 1u) << log();
        EXPECT_EQ(occurrences(log(), "no system tray"), 0u) << log();
    }
}

}  // namespace
}  // namespace zavrino::testing
