#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/AppService.hpp"
#include "platform/ServiceAdministration.hpp"

namespace zavrino::platform {

/// The system's service management for one application bundle: its launchd daemons, found by their
/// property list in "Contents/Library/LaunchDaemons/", and the application itself as a login item.
class ServiceManagement {
  public:
    virtual ~ServiceManagement() = default;

    /// The daemon whose property list in the bundle is named `plistName`
    /// ("com.example.helper.plist").
    virtual std::unique_ptr<AppService> daemonService(const std::string& plistName) = 0;
    /// The application as a login item.
    virtual std::unique_ptr<AppService> mainAppService() = 0;
    /// Opens the Login Items page of System Settings, where a person approves or refuses services.
    virtual void openSystemSettingsLoginItems() = 0;
    /// Where an administrator, not the person, approves and removes the daemon `plistName`: the commands
    /// to pass on. None where the person does it in System Settings.
    virtual std::optional<ServiceAdministration> administration(const std::string& plistName) const = 0;
};

}  // namespace zavrino::platform
