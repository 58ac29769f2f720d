#pragma once

#include <exception>
#include <functional>

#include "platform/ServiceStatus.hpp"

namespace zavrino::platform {

/// One service of the service manager: a launchd daemon of the application's bundle, or the
/// application itself as a login item. The status is read afresh at every call.
class AppService {
  public:
    /// Called exactly once, on a thread of the service manager's choosing (never inside `unregister`):
    /// with no error when the service is unregistered (a daemon of it no longer runs), else with the
    /// service manager's error.
    using UnregisterCompletion = std::function<void(std::exception_ptr error)>;

    virtual ~AppService() = default;

    virtual ServiceStatus status() const = 0;
    /// Registers the service. A person's earlier approval or refusal of it still holds. Throws
    /// `ServiceManagementError`.
    virtual void registerService() = 0;
    /// Unregisters the service; returns at once and reports through `completion`.
    virtual void unregister(UnregisterCompletion completion) = 0;
};

}  // namespace zavrino::platform
