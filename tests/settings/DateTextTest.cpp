/*
 * Checks that date text follows the locale in wording and order, and the given calendar's time
 * zone in day and hour. A locale first yields a pattern, which format then applies to the date.
 */
#include "platform/qt/DateText.hpp"

#include <gtest/gtest.h>

#include "SettingsTestSupport.hpp"

namespace zavrino::platform {
namespace {

TEST(DateTextTest, ShortFormsFollowTheLocale) {
    // The locales differ in order and punctuation: month first with a comma before the year, day
    // first with a full stop, and day first without either.
    const struct {
        QLocale locale;
        const char* monthDay;
        const char* weekdayMonthDay;
        const char* abbreviatedDate;
    } cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), "Mar 9", "Monday, Mar 9", "Mar 9, 2026"},
        {QLocale(QLocale::German, QLocale::Germany), "9. März", "Montag, 9. März", "9. März 2026"},
        {QLocale(QLocale::English, QLocale::UnitedKingdom), "9 Mar", "Monday, 9 Mar", "9 Mar 2026"},
    };
    const Calendar calendar(TimeZone::utc());
    // 15:07 in the afternoon, a time that must not show up in these date-only forms.
    const Date monday = testing::mondayMarch9().adding(15 * 3600 + 7 * 60);
    for (const auto& c : cases) {
        const std::string name = c.locale.name().toStdString();
        EXPECT_EQ(
            DateText::format(monday, calendar, c.locale, DateText::monthDayFormat(c.locale)).toStdString(),
            c.monthDay)
            << name;
        EXPECT_EQ(DateText::format(monday, calendar, c.locale, DateText::weekdayMonthDayFormat(c.locale))
                      .toStdString(),
                  c.weekdayMonthDay)
            << name;
        EXPECT_EQ(DateText::format(monday, calendar, c.locale, DateText::abbreviatedDateFormat(c.locale))
                      .toStdString(),
                  c.abbreviatedDate)
            << name;
    }
}

TEST(DateTextTest, DatesAreReadOnTheCalendarsClock) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // Berlin is one hour ahead of UTC on this date, before summer time begins, so 23:30 on Monday
    // is 00:30 on Tuesday there.
    const Date lateMonday = testing::mondayMarch9().adding(23 * 3600 + 30 * 60);
    const QString pattern = QStringLiteral("ddd HH:mm");
    EXPECT_EQ(DateText::format(lateMonday, Calendar(TimeZone::utc()), english, pattern), "Mon 23:30");
    EXPECT_EQ(DateText::format(lateMonday, Calendar(TimeZone::named("Europe/Berlin")), english, pattern),
              "Tue 00:30");
    // A moment far beyond the range of any calendar date gives empty text.
    EXPECT_EQ(
        DateText::format(Date::fromReferenceSeconds(1e300), Calendar(TimeZone::utc()), english, pattern), "");
}

}  // namespace
}  // namespace zavrino::platform
