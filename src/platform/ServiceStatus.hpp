#pragma once

#include <optional>
#include <string_view>

namespace zavrino::platform {

/// The registration status the service manager reports for one service, read afresh at every use.
enum class ServiceStatus {
    /// Not registered with the service manager.
    notRegistered,
    /// Registered and allowed to run.
    enabled,
    /// Registered, but a person has not yet allowed it in System Settings (or refused it).
    requiresApproval,
    /// The service manager cannot find the service: the bundle lacks a usable property list for it.
    notFound,
};

std::string_view toString(ServiceStatus status);
std::optional<ServiceStatus> serviceStatusFromString(std::string_view text);

}  // namespace zavrino::platform
