#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Logger.hpp"
#include "platform/AppService.hpp"
#include "platform/linux/ServiceFile.hpp"
#include "platform/linux/SystemdUnit.hpp"

namespace zavrino::platform {

/// A daemon of the bundle as this Linux system runs it: a systemd system service that an administrator
/// installs, enables and removes, and that the person's application registers itself with.
///
/// The registration is the person's own: a record in their folders, naming the bundle, written to
/// register and removed to unregister; nothing outside the person's home is written. The status puts
/// it together with the unit:
///
///   systemd has no such unit (or cannot say)         notFound
///   the person has not registered                    notRegistered
///   the unit is enabled and running                  enabled
///   the unit is installed but not enabled or running requiresApproval: an administrator's
///                                                    `systemctl enable --now` is the approval
///
/// Unregistering ends only the person's registration: the daemon goes on serving whoever else relies
/// on it until an administrator disables it. Main thread only, like any service of the service manager;
/// reading the status waits at most the unit's answer time for systemd.
class SystemdDaemonService final : public AppService {
  public:
    /// `registration`: where the person's record lies; `bundle`: what it names.
    SystemdDaemonService(std::shared_ptr<const SystemdUnit> unit, std::filesystem::path registration,
                         std::filesystem::path bundle, Logger logger);

    /// Never throws: a systemd that cannot be asked is logged (once until that changes) and counts as
    /// having no such unit.
    ServiceStatus status() const override;
    /// Throws `ServiceManagementError` when the record cannot be written.
    void registerService() override;
    void unregister(UnregisterCompletion completion) override;

  private:
    std::shared_ptr<const SystemdUnit> unit_;
    ServiceFile registration_;
    std::filesystem::path bundle_;
    Logger logger_;
    /// The last failure to ask systemd that was logged.
    mutable std::optional<std::string> lastFailure_;
};

}  // namespace zavrino::platform
