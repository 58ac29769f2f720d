/*
 * Converts authorization statuses to text and back through one shared table, so both directions
 * agree on the names.
 */
#include "platform/UserNotificationCenter.hpp"

#include <array>
#include <utility>

namespace zavrino::platform {

namespace {

constexpr std::array<std::pair<NotificationAuthorizationStatus, std::string_view>, 5> kNames = {{
    {NotificationAuthorizationStatus::notDetermined, "notDetermined"},
    {NotificationAuthorizationStatus::denied, "denied"},
    {NotificationAuthorizationStatus::authorized, "authorized"},
    {NotificationAuthorizationStatus::provisional, "provisional"},
    {NotificationAuthorizationStatus::ephemeral, "ephemeral"},
}};

}  // namespace

std::string_view toString(NotificationAuthorizationStatus status) {
    for (const auto& [value, name] : kNames)
        if (value == status)
            return name;
    // Reached only by a value outside the table, such as a number cast to the enum.
    return "notDetermined";
}

// The match is exact: "Denied" gives none, which callers can tell from a real "notDetermined".
std::optional<NotificationAuthorizationStatus> notificationAuthorizationStatusFromString(
    std::string_view text) {
    for (const auto& [value, name] : kNames)
        if (name == text)
            return value;
    return std::nullopt;
}

}  // namespace zavrino::platform
