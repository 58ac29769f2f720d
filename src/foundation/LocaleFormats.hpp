#pragma once

#include <string>

namespace zavrino::platform {

/// The styles in which a locale writes times of day and percentages, from the locale data of ICU.
/// Cheap to make; formatting builds its formatter each time. Any thread.
class LocaleFormats {
  public:
    /// The formats of the locale the environment names for each kind of value, read anew at each call:
    /// LC_ALL, else LC_TIME for times and LC_NUMERIC for numbers, else LANG ("de_DE.UTF-8" is German
    /// as written in Germany). The C and POSIX locales, and an environment that names none, write
    /// times on a 24-hour clock and percentages as "20%", as they do everywhere else on the system.
    static LocaleFormats current();

    /// The formats of named locales, in the environment's form ("en_US.UTF-8", "de_DE@euro", "C").
    LocaleFormats(const std::string& timeLocale, const std::string& numberLocale);
    explicit LocaleFormats(const std::string& locale) : LocaleFormats(locale, locale) {}

    /// A time of day, hours and minutes alone, in the locale's short time style ("5:15 PM" in American
    /// English, "17:15" in German). Out-of-range readings are taken modulo a day.
    std::string shortTime(int hour, int minute) const;
    /// A whole percentage in the locale's percent style, without fraction digits ("20%" in English,
    /// "20 %" in German, "%20" in Turkish).
    std::string percent(long long percent) const;

    /// The ICU name of the locale used for times and for numbers ("en_US", "de_DE"; empty for the
    /// root locale that stands for C and POSIX).
    const std::string& timeLocale() const { return timeLocale_; }
    const std::string& numberLocale() const { return numberLocale_; }

  private:
    std::string timeLocale_;
    std::string numberLocale_;
};

}  // namespace zavrino::platform
