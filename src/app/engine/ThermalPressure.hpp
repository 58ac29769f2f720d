#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace zavrino {

/// How much thermal pressure the system reports. Its text is the case name.
class ThermalPressure {
  public:
    enum Value { nominal, fair, serious, critical, unknown };

    constexpr ThermalPressure(Value value) : value_(value) {}

    /// The pressure whose name is exactly `text`, or none.
    static std::optional<ThermalPressure> fromString(std::string_view text);
    /// The platform's raw thermal state: 0 nominal, 1 fair, 2 serious, 3 critical, anything else unknown.
    static ThermalPressure fromThermalState(std::int64_t state);
    static const std::array<ThermalPressure, 5>& allCases();

    constexpr Value value() const { return value_; }
    /// "nominal", "fair", "serious", "critical" or "unknown".
    std::string_view toString() const;

    /// Serious or critical: the pressure at which sessions stop.
    constexpr bool isElevated() const { return value_ == serious || value_ == critical; }

    friend constexpr bool operator==(ThermalPressure, ThermalPressure) = default;

  private:
    Value value_;
};

}  // namespace zavrino

template <>
struct std::hash<zavrino::ThermalPressure> {
    std::size_t operator()(zavrino::ThermalPressure p) const noexcept {
        return std::hash<std::string_view>()(p.toString());
    }
};
