/*
 * Formats a number of seconds as text, either as a list of units or as one rounded unit. units()
 * does the splitting that detailed() and hoursAndMinutes() build on, and it works on truncated
 * whole seconds. brief() goes its own way because it keeps a fraction.
 */
#include "app/settings/DurationText.hpp"

#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "foundation/Localized.hpp"

namespace zavrino {

namespace {

using Unit = DurationText::Unit;

// Far beyond any recorded time, and still exact as a whole number in a double.
constexpr double kLongest = 1e15;

std::int64_t wholeSeconds(double seconds) {
    // The checks come before the cast because converting NaN or a value beyond the 64-bit range to
    // an integer is undefined. Infinity passes them and is then cut to kLongest.
    if (std::isnan(seconds) || seconds <= 0)
        return 0;
    return static_cast<std::int64_t>(std::trunc(std::min(seconds, kLongest)));
}

// The result is never 0, which matters because units() and brief() divide by it.
std::int64_t secondsIn(Unit unit) {
    switch (unit) {
        case Unit::hours:
            return 3600;
        case Unit::minutes:
            return 60;
        case Unit::seconds:
            break;
    }
    return 1;
}

/// The unit's abbreviated ("hr") or narrow ("h") name.
QString nameOf(Unit unit, bool narrow) {
    switch (unit) {
        case Unit::hours:
            return QString::fromStdString(narrow ? localized("h", "Narrow hours of a duration: 1.5h")
                                                 : localized("hr", "Abbreviated hours of a duration: 2 hr"));
        case Unit::minutes:
            return QString::fromStdString(narrow
                                              ? localized("m", "Narrow minutes of a duration: 1.5m")
                                              : localized("min", "Abbreviated minutes of a duration: 5 min"));
        case Unit::seconds:
            break;
    }
    return QString::fromStdString(narrow ? localized("s", "Narrow seconds of a duration: 45s")
                                         : localized("sec", "Abbreviated seconds of a duration: 45 sec"));
}

}  // namespace

QString DurationText::units(double seconds, const std::vector<Unit>& allowed) {
    if (allowed.empty())
        return {};
    const QLocale locale;
    std::int64_t rest = wholeSeconds(seconds);
    QStringList parts;
    // Each unit takes what it can and leaves the remainder to the next. For 3661 with hours and
    // minutes, 1 hour leaves 61, 1 minute leaves 1, and that last second is dropped. With minutes
    // placed first, they would take 61 and leave nothing for hours.
    for (Unit unit : allowed) {
        const std::int64_t count = rest / secondsIn(unit);
        rest %= secondsIn(unit);
        if (count != 0)
            parts << locale.toString(static_cast<qlonglong>(count)) + QLatin1Char(' ') + nameOf(unit, false);
    }
    // Reached when no unit got a count, as with 45 seconds in hours and minutes, which gives "0
    // min".
    if (parts.isEmpty())
        return locale.toString(0) + QLatin1Char(' ') + nameOf(allowed.back(), false);
    return parts.join(QStringLiteral(", "));
}

QString DurationText::detailed(double seconds) {
    // Tests the truncated value, so NaN and negative input take this branch too and show as 0
    // seconds.
    if (wholeSeconds(seconds) < 60)
        return units(seconds, {Unit::seconds});
    return hoursAndMinutes(seconds);
}

QString DurationText::hoursAndMinutes(double seconds) {
    return units(seconds, {Unit::hours, Unit::minutes});
}

QString DurationText::brief(double seconds) {
    if (std::isnan(seconds) || seconds < 0)
        seconds = 0;
    seconds = std::min(seconds, kLongest);
    Unit unit = Unit::minutes;
    if (seconds >= 3600)
        unit = Unit::hours;
    else if (seconds < 60)
        unit = Unit::seconds;
    // Scaling by 10 around the rounding keeps one decimal: 100 seconds is 1.666… minutes, becomes
    // 16.66…, rounds to 17 and ends as 1.7.
    const double value = std::round(seconds / static_cast<double>(secondsIn(unit)) * 10) / 10;
    const QLocale locale;
    // A whole result is printed as an integer, so 3600 gives "1h" and not "1.0h".
    const QString number = value == std::trunc(value) ? locale.toString(static_cast<qlonglong>(value))
                                                      : locale.toString(value, 'f', 1);
    return number + nameOf(unit, true);
}

}  // namespace zavrino
