/*
 * Derives short patterns by cutting pieces out of the locale's own long date and short time
 * patterns, which keeps its order and punctuation. Formatting is separate: the calendar splits a
 * `Date` into local parts, and `QLocale` renders them with a pattern.
 */
#include "platform/qt/DateText.hpp"

#include <QDate>
#include <QRegularExpression>
#include <QTime>
#include <QTimeZone>

namespace zavrino::platform {

namespace {

/// `format` without its year and the separator that joins it to the rest.
QString withoutYear(QString format) {
    // Takes the separators before a final year along with it: "MMM d, yyyy" becomes "MMM d".
    static const QRegularExpression trailing(QStringLiteral("[\\s,./-]*y+[\\s.年년]*$"));
    static const QRegularExpression leading(QStringLiteral("y+[\\s,./-年년]*"));
    format.remove(trailing);
    format.remove(leading);
    return format.trimmed();
}

QString withAbbreviatedMonth(QString format) {
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    format.replace(QStringLiteral("LLLL"), QStringLiteral("LLL"));
    return format;
}

}  // namespace

QString DateText::abbreviatedDateFormat(const QLocale& locale) {
    QString format = locale.dateFormat(QLocale::LongFormat);
    // Needs three or four d's, so the day number stays: "dddd, MMMM d" becomes "MMMM d". Stopping
    // at a quote keeps quoted literals whole.
    static const QRegularExpression weekday(QStringLiteral("d{3,4}[^dMyL']*"));
    format.remove(weekday);
    return withAbbreviatedMonth(format).trimmed();
}

QString DateText::shortTimeFormat(const QLocale& locale) {
    QString format = locale.timeFormat(QLocale::ShortFormat);
    // "HH:mm:ss" becomes "HH:mm", and "h:mm:ss AP" keeps its "AP".
    static const QRegularExpression seconds(QStringLiteral("[:.]ss?(?:[.,]z+)?"));
    format.remove(seconds);
    return format;
}

QString DateText::monthDayFormat(const QLocale& locale) {
    return withoutYear(abbreviatedDateFormat(locale));
}

QString DateText::weekdayMonthDayFormat(const QLocale& locale) {
    return withoutYear(withAbbreviatedMonth(locale.dateFormat(QLocale::LongFormat)));
}

std::optional<QDateTime> DateText::localDateTime(Date date, const Calendar& calendar) {
    const auto parts = calendar.components(date);
    if (!parts)
        return std::nullopt;
    const QDate day(parts->year, parts->month, parts->day);
    if (!day.isValid())
        return std::nullopt;
    // UTC is only a label here: it has no daylight saving gaps, so no wall-clock time is shifted
    // or invalid.
    return QDateTime(day, QTime(parts->hour, parts->minute, parts->second), QTimeZone::utc());
}

QString DateText::format(Date date, const Calendar& calendar, const QLocale& locale, const QString& pattern) {
    const auto local = localDateTime(date, calendar);
    return local ? locale.toString(*local, pattern) : QString();
}

}  // namespace zavrino::platform
