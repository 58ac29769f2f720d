#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <optional>

#include "foundation/Calendar.hpp"
#include "runtime/Date.hpp"

namespace zavrino::platform {

/// Date and time patterns derived from a locale's own, for the short forms the windows show, and the
/// formatting of a `Date` on the clock of a given calendar. Patterns are `QLocale::toString` patterns.
class DateText {
  public:
    /// The locale's long date form without the weekday and with the month abbreviated ("MMM d, yyyy").
    static QString abbreviatedDateFormat(const QLocale& locale);
    /// The locale's short time form, hours and minutes only: some locales put seconds into it.
    static QString shortTimeFormat(const QLocale& locale);
    /// The abbreviated month and the day number, in the locale's order ("MMM d").
    static QString monthDayFormat(const QLocale& locale);
    /// The full weekday, the abbreviated month and the day number, in the locale's order
    /// ("dddd, MMM d").
    static QString weekdayMonthDayFormat(const QLocale& locale);

    /// The local date and time of `date` on `calendar`'s clock, as a time-zone-free value for
    /// formatting (Qt's own local time would follow the process's zone instead); none when the
    /// calendar cannot place the date.
    static std::optional<QDateTime> localDateTime(Date date, const Calendar& calendar);
    /// `date` on `calendar`'s clock in `pattern`; empty when the calendar cannot place the date.
    static QString format(Date date, const Calendar& calendar, const QLocale& locale, const QString& pattern);
};

}  // namespace zavrino::platform
