#pragma once

#include <QString>

#include <vector>

namespace zavrino {

/// Recorded durations as the settings window writes them, with digits in the current locale.
class DurationText {
  public:
    enum class Unit { hours, minutes, seconds };

    /// Unit by unit in the `allowed` units (largest first), with abbreviated unit names, every unit
    /// with a value of zero left out ("2 hr", "1 hr, 1 min"), and no fraction: the value is cut to
    /// whole seconds toward zero and what the smallest allowed unit cannot hold is dropped. A negative
    /// value or one that is not a number counts as 0, which shows as 0 of the smallest allowed unit.
    static QString units(double seconds, const std::vector<Unit>& allowed);
    /// Seconds alone below one minute, hours and minutes from one minute on ("59 sec", "1 min").
    static QString detailed(double seconds);
    /// Hours and minutes whatever the value ("0 min", "1 hr, 1 min").
    static QString hoursAndMinutes(double seconds);
    /// One unit with narrow names and at most one fraction digit: hours from one hour on, seconds
    /// below one minute, minutes between ("45s", "1.5m", "1h").
    static QString brief(double seconds);
};

}  // namespace zavrino
