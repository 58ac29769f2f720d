/*
 * Converts service statuses to text and back through one table, so both directions agree on the
 * names.
 */
#include "platform/ServiceStatus.hpp"

#include <array>
#include <utility>

namespace zavrino::platform {

namespace {

constexpr std::array<std::pair<ServiceStatus, std::string_view>, 4> kNames{{
    {ServiceStatus::notRegistered, "notRegistered"},
    {ServiceStatus::enabled, "enabled"},
    {ServiceStatus::requiresApproval, "requiresApproval"},
    {ServiceStatus::notFound, "notFound"},
}};

}  // namespace

std::string_view toString(ServiceStatus status) {
    for (const auto& [value, name] : kNames) {
        if (value == status)
            return name;
    }
    // Reached only by a value outside the table, which then reads back as notFound.
    return "notFound";
}

// The match is exact: "Enabled" or an empty text gives none.
std::optional<ServiceStatus> serviceStatusFromString(std::string_view text) {
    for (const auto& [value, name] : kNames) {
        if (name == text)
            return value;
    }
    return std::nullopt;
}

}  // namespace zavrino::platform
