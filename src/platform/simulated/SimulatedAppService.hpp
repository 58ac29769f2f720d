#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/AppService.hpp"
#include "platform/simulated/SimulatedServiceRecords.hpp"

namespace zavrino::platform {

/// One service of the simulated service manager: a daemon of the bundle, found by its property list
/// "Contents/Library/LaunchDaemons/<name>", or the bundle's application as a login item.
///
/// A daemon's status is `notFound` while the bundle lacks a usable property list (a dictionary with a
/// text Label and a text BundleProgram); registering it then fails with `jobPlistNotFound` or
/// `invalidPlist`, and with `toolNotValid` when its BundleProgram leads out of the bundle. A registered
/// daemon is `enabled` once a person approved it, else `requiresApproval`; a login item is `enabled`
/// unless a person refused it. The register and unregister faults left on the machine apply to daemons;
/// the login-item fault makes every registration and unregistration of a login item fail.
///
/// Unregistering completes on a thread of its own: at once when no supervisor runs the machine,
/// otherwise once the supervisor has ended the daemon's process and reaped it.
class SimulatedAppService final : public AppService {
  public:
    using Kind = SimulatedServiceRecords::Kind;

    /// `name`: the daemon's property-list name, or the login item's bundle identifier.
    SimulatedAppService(SimulatedServiceRecords records, Kind kind, std::string name,
                        std::filesystem::path bundle);

    ServiceStatus status() const override;
    void registerService() override;
    void unregister(UnregisterCompletion completion) override;

    /// The daemon's property list in the bundle; none when it is missing or unusable.
    struct DaemonPropertyList {
        std::string label;
        std::string program;
    };
    std::optional<DaemonPropertyList> daemonPropertyList() const;
    std::filesystem::path propertyListPath() const;

  private:
    SimulatedServiceRecords records_;
    Kind kind_;
    std::string name_;
    std::filesystem::path bundle_;
};

}  // namespace zavrino::platform
