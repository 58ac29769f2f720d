#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Logger.hpp"
#include "platform/ServiceManagement.hpp"
#include "platform/linux/DBusAddress.hpp"
#include "platform/linux/SystemdUnit.hpp"

namespace zavrino::platform {

/// The service management of this Linux system for one application bundle, for the person who runs it:
/// the bundle's daemons are systemd system services ("<name>.plist" stands for the unit
/// "<name>.service"), read from systemd and registered in the person's own folders (`SystemdDaemonService`),
/// and the application's login item is an autostart entry (`AutostartAppService`). An administrator
/// installs, enables and removes the services; `administration` says how. Nothing it does writes outside
/// the folders it is given. Main thread only.
class LinuxServiceManagement final : public ServiceManagement {
  public:
    /// Where the daemons' services expect the bundle: the folder their units run it from.
    static constexpr const char* kBundleLocation = "/opt/Zavrino.app";
    /// The autostart entry's file name: the application's desktop-entry name.
    static constexpr const char* kAutostartEntry = "com.quillmarsh.zavrino.desktop";

    /// The person's folders it writes in.
    struct Folders {
        /// The desktop's autostart folder.
        std::filesystem::path autostart;
        /// Where the person's registrations with the daemons are recorded.
        std::filesystem::path registrations;
    };

    /// `bundle`: the application bundle as the program found it.
    LinuxServiceManagement(std::filesystem::path bundle, Folders folders, Logger logger,
                           DBusAddress systemBus = DBusAddress::system(),
                           double answerWait = SystemdUnit::kAnswerWait);

    /// The folders of the person whose home is `home`, as the XDG base directories name them:
    /// "$XDG_CONFIG_HOME/autostart" (else "<home>/.config/autostart") and
    /// "$XDG_STATE_HOME/zavrino/services" (else under "<home>/.local/state"). A variable that is empty or
    /// not an absolute path counts as unset.
    static Folders personalFolders(const std::filesystem::path& home);
    /// "com.example.helper.service" for "com.example.helper.plist".
    static std::string unitName(std::string_view plistName);

    std::unique_ptr<AppService> daemonService(const std::string& plistName) override;
    std::unique_ptr<AppService> mainAppService() override;
    /// This system has no such page: logs what the person does instead.
    void openSystemSettingsLoginItems() override;
    /// `sudo systemctl enable --now <unit>` and `sudo systemctl disable --now <unit>`; the sleep setting
    /// is restored by unmasking the sleep targets' runtime masks.
    std::optional<ServiceAdministration> administration(const std::string& plistName) const override;

    /// The unit that stands for the daemon `plistName`, read over the system bus this was given.
    std::shared_ptr<const SystemdUnit> unit(const std::string& plistName) const;

  private:
    std::filesystem::path bundle_;
    Folders folders_;
    Logger logger_;
    DBusAddress systemBus_;
    double answerWait_;
};

}  // namespace zavrino::platform
