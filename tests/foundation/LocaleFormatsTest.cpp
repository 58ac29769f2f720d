/*
 * Checks how times of day and percentages are written for a given locale, and how the environment
 * chooses that locale. The first two tests build the formatter from a locale name and compare its
 * output; the last sets the locale variables and asks the current formatter which names it took
 * for times and for numbers, as the two may differ.
 */
#include "foundation/LocaleFormats.hpp"

#include <gtest/gtest.h>

#include "ScopedEnvironment.hpp"

namespace zavrino::platform {
namespace {

// Stands between the time and AM or PM in the US style. It looks like an ordinary space but does
// not compare equal to one.
constexpr const char* kNarrowSpace = "\u202f";
constexpr const char* kNoBreakSpace = "\u00a0";

TEST(LocaleFormatsTest, TimesAndPercentagesInEachLocalesOwnStyle) {
    struct Case {
        const char* locale;
        std::string afternoon;  // 17:05
        std::string midnight;   // 0:00
        std::string percent;    // 20 %
    };
    // Names are accepted with or without an encoding and a modifier such as "@euro". Midnight
    // separates styles that agree in the afternoon: "00:00" in Germany, "0:00" in Japan. "C",
    // "POSIX" and the empty name share one plain 24-hour style.
    const Case cases[] = {
        {"en_US.UTF-8", std::string("5:05") + kNarrowSpace + "PM", std::string("12:00") + kNarrowSpace + "AM",
         "20%"},
        {"en_GB.UTF-8", "17:05", "00:00", "20%"},
        {"de_DE.UTF-8@euro", "17:05", "00:00", std::string("20") + kNoBreakSpace + "%"},
        {"tr_TR", "17:05", "00:00", "%20"},
        {"ja_JP.UTF-8", "17:05", "0:00", "20%"},
        {"C.UTF-8", "17:05", "00:00", "20%"},
        {"POSIX", "17:05", "00:00", "20%"},
        {"", "17:05", "00:00", "20%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        const LocaleFormats formats(c.locale);
        EXPECT_EQ(formats.shortTime(17, 5), c.afternoon);
        EXPECT_EQ(formats.shortTime(0, 0), c.midnight);
        EXPECT_EQ(formats.percent(20), c.percent);
    }
}

TEST(LocaleFormatsTest, ReadingsBeyondADayWrapAndPercentagesKeepTheirWholeValue) {
    const LocaleFormats formats("de_DE");
    EXPECT_EQ(formats.shortTime(24, 0), "00:00");
    EXPECT_EQ(formats.shortTime(0, -1), "23:59");
    // The 61 minutes carry one hour over, giving 26:01, and the hours then wrap at 24 to 02:01.
    EXPECT_EQ(formats.shortTime(25, 61), "02:01");
    EXPECT_EQ(LocaleFormats("C").percent(0), "0%");
    EXPECT_EQ(LocaleFormats("C").percent(5), "5%");
    EXPECT_EQ(LocaleFormats("C").percent(-3), "-3%");
    EXPECT_EQ(LocaleFormats("C").percent(150), "150%");
}

TEST(LocaleFormatsTest, TheEnvironmentNamesTheLocaleOfEachKindOfValue) {
    struct Case {
        const char* what;
        std::optional<std::string> all, time, numeric, lang;
        std::string timeLocale, numberLocale;
    };
    // LC_ALL wins, then the variable for the kind of value, then LANG; an empty value is passed
    // over like an unset one. The encoding is dropped from the name, so "en_US.UTF-8" becomes
    // "en_US", and the C locale becomes the empty name.
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", ""},
        {"LANG alone", std::nullopt, std::nullopt, std::nullopt, "en_US.UTF-8", "en_US", "en_US"},
        {"LC_TIME and LC_NUMERIC over LANG", std::nullopt, "de_DE.UTF-8", "fr_FR.UTF-8", "en_US.UTF-8",
         "de_DE", "fr_FR"},
        {"LC_ALL over everything", "ja_JP.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", "en_US.UTF-8", "ja_JP",
         "ja_JP"},
        {"empty values count as unset", "", "", std::nullopt, "en_GB.UTF-8", "en_GB", "en_GB"},
        {"the C locale", std::nullopt, std::nullopt, std::nullopt, "C.UTF-8", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ScopedEnvironment environment;
        environment.set("LC_ALL", c.all)
            .set("LC_TIME", c.time)
            .set("LC_NUMERIC", c.numeric)
            .set("LANG", c.lang);
        // Asked for after the variables are set, since the answer depends on them.
        const LocaleFormats formats = LocaleFormats::current();
        EXPECT_EQ(formats.timeLocale(), c.timeLocale);
        EXPECT_EQ(formats.numberLocale(), c.numberLocale);
    }
}

}  // namespace
}  // namespace zavrino::platform
