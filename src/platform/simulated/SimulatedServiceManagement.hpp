#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/Paths.hpp"
#include "platform/ServiceManagement.hpp"

namespace zavrino::platform {

/// The service manager of the simulated machine, for the application bundle at `bundle`, over the
/// records of `SimulatedServiceRecords`. Registering a daemon records it; the machine's launchd
/// stand-in (tools/zavrino-launchd), when one runs, starts it once a person has approved it
/// (`zavrino-machine service approve`). Opening System Settings is recorded on the machine.
class SimulatedServiceManagement final : public ServiceManagement {
  public:
    SimulatedServiceManagement(Paths paths, std::filesystem::path bundle);

    std::unique_ptr<AppService> daemonService(const std::string& plistName) override;
    std::unique_ptr<AppService> mainAppService() override;
    void openSystemSettingsLoginItems() override;
    /// None: a person approves the machine's services (`zavrino-machine service approve`).
    std::optional<ServiceAdministration> administration(const std::string& plistName) const override;

  private:
    Paths paths_;
    std::filesystem::path bundle_;
};

}  // namespace zavrino::platform
