#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>

namespace zavrino {

/// Why a session ended. Its text is the case name.
class StopReason {
  public:
    enum Value { user, expired, battery, lowBattery, thermalPressure, applicationExit, systemSleep };

    constexpr StopReason(Value value) : value_(value) {}

    /// The reason whose name is exactly `text`, or none.
    static std::optional<StopReason> fromString(std::string_view text);
    static const std::array<StopReason, 7>& allCases();

    constexpr Value value() const { return value_; }
    /// "user", "expired", "battery", "lowBattery", "thermalPressure", "applicationExit", "systemSleep".
    std::string_view toString() const;

    friend constexpr bool operator==(StopReason, StopReason) = default;

  private:
    Value value_;
};

}  // namespace zavrino

template <>
struct std::hash<zavrino::StopReason> {
    std::size_t operator()(zavrino::StopReason r) const noexcept {
        return std::hash<std::string_view>()(r.toString());
    }
};
