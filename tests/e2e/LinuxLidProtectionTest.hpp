#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AccessibleDesktopTest.hpp"
#include "HelperDaemonProcess.hpp"
#include "MockBuses.hpp"
#include "PrivateMountNamespace.hpp"
#include "foundation/FileDescriptor.hpp"

namespace zavrino::testing {

/// Lid-closed protection on this Linux system as an ordinary person gets it: the administrator has put
/// the bundle in /opt/Zavrino.app and the lid helper's unit in place as the README's systemd section
/// says, and a person without privileges runs Zavrino from there on their desktop.
///
/// The machine's system folders are the test's own: everything runs in a mount namespace of its own
/// (PrivateMountNamespace), whose /run, /opt and /home are empty at the start, whose /var/lib keeps its
/// changes apart, and whose user database holds the person, a user made for the test. The system bus
/// listens where the system's does (/run/dbus/system_bus_socket) and carries the logind, UPower and
/// systemd stand-ins; the machine is a laptop on mains power. The person's session bus
/// (/run/user/<uid>/bus), which the person runs, carries the desktop's notification service and screen
/// saver, and the accessibility bus that the test finds the application's controls on. The application
/// runs as the person (setpriv) with only a desktop session's environment; the lid helper runs as root
/// from the bundle, without a platform root and with its unit's environment, as the service manager runs
/// it once the unit is enabled.
///
/// A failed test prints both programs' logs, the sleep targets' states and what the application showed.
class LinuxLidProtectionTest : public AccessibleDesktopTest {
  protected:
    static constexpr char kUnit[] = "com.quillmarsh.zavrino.lid-helper.service";
    static constexpr char kBundle[] = "/opt/Zavrino.app";
    /// The switch's title on a machine with a built-in battery.
    static constexpr char kSwitch[] = "Keep awake with lid closed";

    /// What the administrator has done with the lid helper's unit.
    enum class Unit { installed, enabled };

    void SetUp() override;
    /// A case that leaves the application running ends it as the system does at log-out.
    void TearDown() override;
    std::string diagnostics() override;
    std::unique_ptr<AccessibilityBus> startAccessibility() override;

    // --- the administrator -------------------------------------------------------------------------

    /// The unit as `unit` says, as the systemd stand-in reports it; an enabled unit's daemon is started
    /// as the service manager starts it, in the folders it makes for it, and is listening on return.
    void administratorHas(Unit unit);
    /// Runs systemctl with `arguments` as the administrator does, against the systemd stand-in; its
    /// output when it fails.
    ::testing::AssertionResult administratorRuns(const std::vector<std::string>& arguments);
    /// `systemctl stop` (the unit left as `unit` says) or `systemctl disable --now`: the service manager
    /// reports the unit deactivating, ends the daemon with `signal` (SIGTERM
    /// as systemd does, SIGKILL for a daemon that never gets to restore anything) and then reports the unit
    /// inactive.
    void administratorStops(Unit unit, int signal = SIGTERM);
    /// `systemctl enable --now` of the installed unit: the service manager reports the unit enabled and
    /// active from the moment it forks the daemon, which listens a moment later; `beforeItListens` runs in
    /// that moment, as on a machine where the daemon is slow to start. The daemon listens on return.
    void administratorStarts(const std::function<void()>& beforeItListens = [] {});

    // --- the person ----------------------------------------------------------------------------------

    /// Runs Zavrino from the installed bundle as the person, keeping its tray icon in `trayIcon_`, and
    /// turns "Keep awake with lid closed" on in Settings → Advanced; false (the failure recorded) when
    /// the switch could not be clicked.
    bool launchAndTurnOnProtection();
    /// Starts an indefinite session from the menu; true once its logind inhibitor is held.
    bool startSession(const std::string& trayIcon);
    /// With the unit enabled, launches Zavrino, turns the protection on and starts a session, which masks
    /// the sleep targets.
    void protectASession();
    /// Opens the menu and closes it again; the height it opened with, which shows an item more or less
    /// (such as "Error Details…"), or 0 when it did not open. With a `screenshot` name, the screen with the
    /// menu open is kept under that name.
    int menuHeight(const std::string& screenshot = "");
    /// "Deactivate", at the top of the menu while a session runs; true once the inhibitor is gone.
    bool stopSession(const std::string& trayIcon);

    // --- the machine ---------------------------------------------------------------------------------

    /// Each sleep target's unit-file state as systemd reports it ("masked-runtime", "static", …).
    std::map<std::string, std::string> sleepTargets() const;
    /// Every sleep target masked for this boot, or none masked.
    bool sleepTargetsMasked() const;
    bool sleepTargetsUnmasked() const;
    /// systemd, busy with something else, answers nothing for `seconds` once asked for masks, and only
    /// then makes them; 0 makes them at once.
    void systemdMasksAfter(double seconds);
    /// What the daemon has logged so far.
    std::string daemonLog() const;
    /// Whether the daemon takes connections on its socket.
    bool daemonListens() const;
    /// How often the application has logged `text` so far.
    std::size_t timesLogged(const std::string& text);
    /// Every file or folder that belongs to the person outside their home and runtime folder, on every
    /// file system they could have written to; at most a few.
    std::vector<std::string> writtenByThePersonElsewhere() const;

    /// The person, a user made for the test.
    uid_t uid_ = 0;
    std::string name_;
    std::filesystem::path home_;
    std::filesystem::path runtime_;
    /// The command line before a program that the person runs.
    std::vector<std::string> asThePerson() const;
    /// Keeps `uid` for this test while it runs; false when another test has it.
    bool reserve(uid_t uid);
    platform::FileDescriptor reservation_;

    PrivateMountNamespace namespace_;
    std::optional<MockBuses> buses_;
    std::optional<HelperDaemonProcess> daemon_;
    std::string trayIcon_;
    /// Made once the set-up is done: what changed since is newer.
    std::filesystem::path began_ = scratch_ / "began";

  private:
    void layOutTheMachine();
    void makeThePerson();
    void startTheStandIns();
    void installAsTheReadmeSays();
    /// Starts the daemon as the service manager does, in the folders it makes for it; it listens on return.
    void startTheDaemon();
};

}  // namespace zavrino::testing
