#pragma once

#include <optional>
#include <string>

#include "platform/ServiceStatus.hpp"
#include "runtime/Task.hpp"

namespace zavrino {

/// The setup's handle on the daemon as a service of the system's service manager; the application's
/// one implementation is `SystemLidHelperService`. Used on the main executor only.
class LidHelperServicing {
  public:
    virtual ~LidHelperServicing() = default;

    /// The daemon service's registration status, read afresh from the service manager at every call.
    virtual platform::ServiceStatus status() const = 0;
    /// Whether the application bundle lies directly in the machine's "/Applications" (links followed).
    virtual bool isInstalledInApplications() const = 0;
    /// Where the bundle is the copy that an administrator installs for the service (this Linux system)
    /// but another user than root could change it: which entry, and why (its owner, its mode, or a
    /// link). None otherwise, also for a copy anywhere else.
    virtual std::optional<std::string> installedCopyFault() const = 0;
    /// Whether a copy of the application outside that place is told where to be installed before
    /// anything the daemon answers: where an administrator installs the one copy that the service runs
    /// (this Linux system), such a copy can never be set up, and what its health check finds would only
    /// hide that.
    virtual bool locationComesFirst() const = 0;
    /// Registers the daemon. Throws `LidHelperConnectionError::unavailable` while an unregistration is
    /// in flight (the service manager is not asked), otherwise the service manager's error unchanged.
    virtual void registerService() = 0;
    /// Unregisters the daemon and waits for the service manager's answer. Throws
    /// `LidHelperConnectionError::unavailable` while another unregistration is in flight (which goes on
    /// undisturbed), otherwise the service manager's error unchanged.
    virtual runtime::Task<void> unregister() = 0;
    /// The health check: asks the daemon over a fresh connection whether it runs, runs as root and is the
    /// build this application expects. Throws a `LidHelperConnectionError`, or the connection's error.
    virtual runtime::Task<void> checkConnection() = 0;
    /// Checks that the daemon's files are in the bundle (else `LidHelperConnectionError::
    /// invalidInstallation`) and that the application and the daemon satisfy their code-signing
    /// requirements (else an error of "NSOSStatusErrorDomain" with the code-signing status).
    virtual void validateCodeSignatures() = 0;
};

}  // namespace zavrino
