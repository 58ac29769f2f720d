/*
 * Works out local days and clock times by shifting an instant into local seconds, doing plain
 * arithmetic there and letting the zone turn the result back into an instant. Each operation on a
 * date goes through localTime first, which turns away dates that cannot be placed before anything
 * is cast to an integer.
 */
#include "foundation/Calendar.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>

namespace zavrino::platform {

namespace {

constexpr std::int64_t kDay = 86400;
constexpr double kLimitSeconds = Date::kPlaceableUnixSeconds;

struct LocalTime {
    std::int64_t seconds;  // whole seconds since 1970-01-01 00:00 on the local clock
    double fraction;       // the part of a second the date carries beyond them

    // Division truncates toward zero, so a negative remainder means one day less: for -1 the
    // quotient is 0 but the day is -1, and secondOfDay gives 86399.
    std::int64_t day() const { return seconds / kDay - (seconds % kDay < 0 ? 1 : 0); }
    std::int64_t secondOfDay() const { return seconds - day() * kDay; }
};

std::optional<LocalTime> localTime(const TimeZone& zone, Date date) {
    if (!date.isPlaceable())
        return std::nullopt;
    double unix = date.unixSeconds();
    // Rounding down keeps the fraction from 0 up to 1 before 1970 as well: -0.25 splits into -1
    // and 0.75.
    double whole = std::floor(unix);
    auto seconds = static_cast<std::int64_t>(whole);
    return LocalTime{seconds + zone.offsetAt(seconds), unix - whole};
}

Date dateOf(std::int64_t unixSeconds, double fraction = 0) {
    return Date::fromUnixSeconds(static_cast<double>(unixSeconds) + fraction);
}

}  // namespace

Calendar Calendar::current() {
    return Calendar(TimeZone::current());
}

std::optional<Calendar::DateComponents> Calendar::components(Date date) const {
    auto local = localTime(zone_, date);
    if (!local)
        return std::nullopt;
    using namespace std::chrono;
    // The local day number is passed as if it were a UTC day, as both count from 1970-01-01.
    year_month_day ymd{sys_days{days{local->day()}}};
    std::int64_t second = local->secondOfDay();
    DateComponents result;
    result.year = static_cast<int>(ymd.year());
    result.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    result.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    result.hour = static_cast<int>(second / 3600);
    result.minute = static_cast<int>(second / 60 % 60);
    result.second = static_cast<int>(second % 60);
    return result;
}

std::optional<Date> Calendar::startOfDay(Date date) const {
    auto interval = dayInterval(date);
    if (!interval)
        return std::nullopt;
    return interval->start;
}

std::optional<Calendar::DayInterval> Calendar::dayInterval(Date date) const {
    auto local = localTime(zone_, date);
    if (!local)
        return std::nullopt;
    std::int64_t day = local->day();
    // The end comes from the next local midnight, not from start plus 86400 seconds, which would
    // be wrong when the clocks change.
    return DayInterval{dateOf(zone_.instantOf(day * kDay)), dateOf(zone_.instantOf((day + 1) * kDay))};
}

std::optional<Date> Calendar::addingDays(Date date, int days) const {
    auto local = localTime(zone_, date);
    if (!local)
        return std::nullopt;
    // The days are widened before multiplying, since an int would overflow beyond 24855 days.
    std::int64_t target = local->seconds + std::int64_t{days} * kDay;
    if (std::fabs(static_cast<double>(target)) > kLimitSeconds)
        return std::nullopt;
    // The fraction that localTime split off is added back, so the move keeps parts of a second.
    return dateOf(zone_.instantOf(target), local->fraction);
}

}  // namespace zavrino::platform
