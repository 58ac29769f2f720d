#pragma once

#include <filesystem>
#include <string>

namespace zavrino::platform {

/// How a daemon is installed, approved and removed on a system where that is an administrator's work at
/// a shell rather than a person's in System Settings (this Linux system's systemd services): what the
/// application tells the person to pass on.
struct ServiceAdministration {
    /// Enables the daemon and starts it now.
    std::string enableCommand;
    /// Stops the daemon and disables it.
    std::string disableCommand;
    /// Where the daemon's service expects the application bundle, owned by root.
    std::filesystem::path bundleLocation;
    /// Restores the system sleep setting by hand, for when the daemon could not.
    std::string restoreSleepCommand;

    friend bool operator==(const ServiceAdministration&, const ServiceAdministration&) = default;
};

}  // namespace zavrino::platform
