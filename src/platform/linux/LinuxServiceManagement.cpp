/*
 * Maps the app's service requests onto systemd units and a desktop autostart entry. Plist names
 * become unit names in one place, so the daemon service, its registration file and the commands
 * shown to an administrator agree on the unit. The paths and bus address fixed at construction
 * feed each service object, which is built anew per call.
 */
#include "platform/linux/LinuxServiceManagement.hpp"

#include <cstdlib>
#include <utility>

#include "foundation/Paths.hpp"
#include "platform/linux/AutostartAppService.hpp"
#include "platform/linux/LinuxSleepSetting.hpp"
#include "platform/linux/SystemdDaemonService.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

// The bundle path is made absolute against the working directory at construction, so a later
// change of directory doesn't move the paths derived from it.
LinuxServiceManagement::LinuxServiceManagement(fs::path bundle, Folders folders, Logger logger,
                                               DBusAddress systemBus, double answerWait)
    : bundle_(fs::absolute(bundle).lexically_normal()),
      folders_(std::move(folders)),
      logger_(std::move(logger)),
      systemBus_(std::move(systemBus)),
      answerWait_(answerWait) {}

LinuxServiceManagement::Folders LinuxServiceManagement::personalFolders(const fs::path& home) {
    // An unset variable reaches `baseDirectory` as null, along with the fallback under `home`.
    return Folders{Paths::baseDirectory(std::getenv("XDG_CONFIG_HOME"), home / ".config") / "autostart",
                   Paths::baseDirectory(std::getenv("XDG_STATE_HOME"), home / ".local" / "state") /
                       "zavrino" / "services"};
}

std::string LinuxServiceManagement::unitName(std::string_view plistName) {
    constexpr std::string_view kSuffix = ".plist";
    // The strict comparison keeps the name from becoming empty: "a.plist" gives "a.service", while
    // a bare ".plist" gives ".plist.service".
    if (plistName.size() > kSuffix.size() && plistName.substr(plistName.size() - kSuffix.size()) == kSuffix)
        plistName.remove_suffix(kSuffix.size());
    return std::string(plistName) + ".service";
}

std::shared_ptr<const SystemdUnit> LinuxServiceManagement::unit(const std::string& plistName) const {
    return std::make_shared<const SystemdUnit>(unitName(plistName), systemBus_, answerWait_);
}

std::unique_ptr<AppService> LinuxServiceManagement::daemonService(const std::string& plistName) {
    auto daemon = unit(plistName);
    // Must come before the next line, which moves `daemon` away and leaves it null.
    const fs::path registration = folders_.registrations / daemon->name();
    return std::make_unique<SystemdDaemonService>(std::move(daemon), registration, bundle_, logger_);
}

std::unique_ptr<AppService> LinuxServiceManagement::mainAppService() {
    return std::make_unique<AutostartAppService>(
        folders_.autostart / kAutostartEntry, bundle_ / "Contents" / "MacOS" / "Zavrino",
        bundle_ / "Contents" / "Resources" / "icons" / "Zavrino.svg");
}

// Opens nothing; the guidance goes to the log instead.
void LinuxServiceManagement::openSystemSettingsLoginItems() {
    logger_.error(
        "This system has no Login Items page: an administrator enables a background service with "
        "systemctl enable --now, and launch at login is the entry in %s",
        folders_.autostart.string());
}

// Only composes command text and runs nothing.
std::optional<ServiceAdministration> LinuxServiceManagement::administration(
    const std::string& plistName) const {
    const std::string unit = unitName(plistName);
    // The daemon's masks are runtime ones; unmasking those leaves any other mask of the targets alone.
    std::string restore = "sudo systemctl unmask --runtime";
    // Each target brings its own leading space, so the list extends the command directly.
    for (const std::string_view target : LinuxSleepSetting::kTargets)
        restore.append(" ").append(target);
    return ServiceAdministration{"sudo systemctl enable --now " + unit,
                                 "sudo systemctl disable --now " + unit, kBundleLocation, std::move(restore)};
}

}  // namespace zavrino::platform
