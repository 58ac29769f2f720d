#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zavrino {

/// The battery level in whole percent at or below which a session on battery power is stopped;
/// stored by its percent.
class BatteryThreshold {
  public:
    enum Value : std::int64_t { ten = 10, twenty = 20, thirty = 30, forty = 40, fifty = 50 };

    constexpr BatteryThreshold(Value value) : value_(value) {}

    /// The threshold of exactly `percent`, or none for any other number.
    static std::optional<BatteryThreshold> fromRawValue(std::int64_t percent);
    /// Every threshold, lowest first.
    static const std::array<BatteryThreshold, 5>& allCases();

    constexpr Value value() const { return value_; }
    constexpr std::int64_t rawValue() const { return value_; }
    constexpr std::int64_t id() const { return value_; }

    /// The threshold as a percentage in the user's locale ("20%").
    std::string thresholdTitle() const;

    friend constexpr bool operator==(BatteryThreshold, BatteryThreshold) = default;

  private:
    Value value_;
};

}  // namespace zavrino

template <>
struct std::hash<zavrino::BatteryThreshold> {
    std::size_t operator()(zavrino::BatteryThreshold t) const noexcept {
        return std::hash<std::int64_t>()(t.rawValue());
    }
};
