#pragma once

#include <chrono>
#include <compare>

namespace zavrino {

/// A point in wall-clock time, kept the way stored records keep it: seconds since
/// 2001-01-01 00:00:00 UTC (the reference date), with fractions.
class Date {
  public:
    /// Seconds between the Unix epoch and the reference date.
    static constexpr double kReferenceDateUnixSeconds = 978307200.0;

    constexpr Date() = default;
    static constexpr Date fromReferenceSeconds(double seconds) { return Date(seconds); }
    static constexpr Date fromUnixSeconds(double seconds) {
        return Date(seconds - kReferenceDateUnixSeconds);
    }
    static Date fromSystemClock(std::chrono::system_clock::time_point tp) {
        return fromUnixSeconds(std::chrono::duration<double>(tp.time_since_epoch()).count());
    }

    /// The span around 1970 within which the application's clocks and calendar place dates: about
    /// ±7,900 years, far beyond any real date and well inside what their whole-number forms hold.
    static constexpr double kPlaceableUnixSeconds = 250'000'000'000.0;

    constexpr double referenceSeconds() const { return seconds_; }
    constexpr double unixSeconds() const { return seconds_ + kReferenceDateUnixSeconds; }

    constexpr Date adding(double seconds) const { return Date(seconds_ + seconds); }
    /// Seconds from `other` to this date (positive when this date is later).
    constexpr double secondsSince(Date other) const { return seconds_ - other.seconds_; }

    /// Whether the date is a number within `kPlaceableUnixSeconds` of 1970. A stored date beyond it
    /// (or not a number) cannot be the time of anything this program did: the record is damaged.
    constexpr bool isPlaceable() const {
        const double unix = unixSeconds();
        return unix >= -kPlaceableUnixSeconds && unix <= kPlaceableUnixSeconds;
    }

    constexpr auto operator<=>(const Date&) const = default;

  private:
    constexpr explicit Date(double seconds) : seconds_(seconds) {}
    double seconds_ = 0;
};

}  // namespace zavrino
