#pragma once

#include <chrono>

#include "foundation/Logger.hpp"
#include "platform/LoginItemService.hpp"
#include "platform/ServiceManagement.hpp"

namespace zavrino::platform {

/// The login item kept by the service manager: the main application's service (`mainAppService`).
/// Turning it off waits for the unregistration's completion, at most `unregisterWait`, so that the
/// read that follows sees the outcome. Failures are logged, not thrown. Main thread only.
class ServiceManagementLoginItem final : public LoginItemService {
  public:
    /// `services` must outlive this object.
    ServiceManagementLoginItem(ServiceManagement& services, Logger logger,
                               std::chrono::milliseconds unregisterWait = std::chrono::seconds(5));

    bool isEnabled() const override;
    void setEnabled(bool enabled) override;

  private:
    ServiceManagement& services_;
    Logger logger_;
    std::chrono::milliseconds unregisterWait_;
};

}  // namespace zavrino::platform
