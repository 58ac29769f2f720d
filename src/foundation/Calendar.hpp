#pragma once

#include <optional>

#include "foundation/TimeZone.hpp"
#include "runtime/Date.hpp"

namespace zavrino::platform {

/// The Gregorian calendar in one time zone: local days, their boundaries and clock-time arithmetic.
/// A plain value; every operation may be called from any thread. Each operation answers none for a date
/// the calendar cannot place (not finite, or thousands of years away).
class Calendar {
  public:
    explicit Calendar(TimeZone zone) : zone_(std::move(zone)) {}
    /// The calendar of this process's time zone (`TimeZone::current`).
    static Calendar current();

    const TimeZone& timeZone() const { return zone_; }

    struct DateComponents {
        int year = 0;
        int month = 0;  // 1…12
        int day = 0;    // 1…31
        int hour = 0;
        int minute = 0;
        int second = 0;
    };

    /// One local day: its first moment and the first moment of the next day. A day on which the clocks
    /// change is 23 or 25 hours long; a day whose midnight is skipped starts when the clocks jump.
    struct DayInterval {
        Date start;
        Date end;
    };

    std::optional<DateComponents> components(Date date) const;
    std::optional<Date> startOfDay(Date date) const;
    std::optional<DayInterval> dayInterval(Date date) const;
    /// The same local clock time `days` calendar days later (earlier when negative). A clock time that
    /// does not exist on the target day is moved forward by the length of the gap; one that exists twice
    /// gives the earlier instant.
    std::optional<Date> addingDays(Date date, int days) const;

  private:
    TimeZone zone_;
};

}  // namespace zavrino::platform
