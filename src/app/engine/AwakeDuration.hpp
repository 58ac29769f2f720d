#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zavrino {

/// A keep-awake duration preset, identified (and stored) by its length in seconds.
/// `indefinitely` is a session without a deadline; every other case is a countdown.
class AwakeDuration {
  public:
    enum Value : std::int64_t {
        indefinitely = 0,
        tenMinutes = 600,
        thirtyMinutes = 1800,
        oneHour = 3600,
        twoHours = 7200,
        fourHours = 14400,
        eightHours = 28800,
        twelveHours = 43200,
    };

    constexpr AwakeDuration(Value value) : value_(value) {}

    /// The preset of exactly `seconds`, or none for any other number.
    static std::optional<AwakeDuration> fromRawValue(std::int64_t seconds);
    /// Every preset in menu order (shortest first, indefinitely at the top).
    static const std::array<AwakeDuration, 8>& allCases();

    constexpr Value value() const { return value_; }
    /// The length in seconds; also the identifier and the stored form.
    constexpr std::int64_t rawValue() const { return value_; }
    constexpr std::int64_t id() const { return value_; }

    /// The localized title: "Indefinitely", "10 Minutes", "1 Hour", "12 Hours"…
    std::string durationTitle() const;

    friend constexpr bool operator==(AwakeDuration, AwakeDuration) = default;

  private:
    Value value_;
};

}  // namespace zavrino

template <>
struct std::hash<zavrino::AwakeDuration> {
    std::size_t operator()(zavrino::AwakeDuration d) const noexcept {
        return std::hash<std::int64_t>()(d.rawValue());
    }
};
