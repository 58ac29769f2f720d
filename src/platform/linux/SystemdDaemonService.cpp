/*
 * Combines a systemd unit's state with a registration file into one service status. status() asks
 * systemd first and looks at the file only once the unit is loaded, while registering and
 * unregistering touch the file alone, so the next status() sees their effect.
 */
#include "platform/linux/SystemdDaemonService.hpp"

#include <utility>

#include "platform/linux/DBusError.hpp"

namespace zavrino::platform {

SystemdDaemonService::SystemdDaemonService(std::shared_ptr<const SystemdUnit> unit,
                                           std::filesystem::path registration, std::filesystem::path bundle,
                                           Logger logger)
    : unit_(std::move(unit)),
      registration_(std::move(registration)),
      bundle_(std::move(bundle)),
      logger_(std::move(logger)) {}

ServiceStatus SystemdDaemonService::status() const {
    SystemdUnit::State state;
    try {
        state = unit_->state();
        // Forgetting the failure after a success lets the same failure be logged again if it
        // returns.
        lastFailure_.reset();
    } catch (const DBusError& failure) {
        // An empty optional equals no string, so the first failure is logged, as is one whose text
        // differs from the last.
        if (lastFailure_ != failure.description()) {
            lastFailure_ = failure.description();
            logger_.error("Cannot read %s from systemd: %s", unit_->name(), failure.description());
        }
        return ServiceStatus::notFound;
    }
    // Masked, or a unit file systemd could not load, runs as little as a missing one.
    if (state.loadState != "loaded")
        return ServiceStatus::notFound;
    // Only whether the file can be read counts, not what it says: an empty record still registers.
    if (!registration_.read())
        return ServiceStatus::notRegistered;
    // Both conditions must hold below: an enabled unit that is still "activating", or has
    // "failed", gives requiresApproval.
    const bool enabled = state.unitFileState == "enabled" || state.unitFileState == "enabled-runtime";
    const bool running = state.activeState == "active" || state.activeState == "reloading";
    return enabled && running ? ServiceStatus::enabled : ServiceStatus::requiresApproval;
}

void SystemdDaemonService::registerService() {
    registration_.write(bundle_.string() + "\n", 0600);
}

void SystemdDaemonService::unregister(UnregisterCompletion completion) {
    registration_.remove(std::move(completion));
}

}  // namespace zavrino::platform
