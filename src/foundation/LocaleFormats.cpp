#include "foundation/LocaleFormats.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string_view>

namespace zavrino::platform {

namespace {

/// The ICU name of a locale as the environment writes it: the codeset (".UTF-8") and modifier
/// ("@euro") go, and C, POSIX and nothing at all become the root locale.
std::string icuName(std::string_view environmentName) {
    std::string_view name = environmentName.substr(0, environmentName.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX")
        return {};
    return std::string(name);
}

/// The first of the variables that is set and not empty; none names the C locale.
std::string fromEnvironment(std::initializer_list<const char*> variables) {
    for (const char* variable : variables) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0')
            return value;
    }
    return "C";
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

LocaleFormats LocaleFormats::current() {
    return LocaleFormats(fromEnvironment({"LC_ALL", "LC_TIME", "LANG"}),
                         fromEnvironment({"LC_ALL", "LC_NUMERIC", "LANG"}));
}

LocaleFormats::LocaleFormats(const std::string& timeLocale, const std::string& numberLocale)
    : timeLocale_(icuName(timeLocale)), numberLocale_(icuName(numberLocale)) {}

std::string LocaleFormats::shortTime(int hour, int minute) const {
    constexpr long long kMinutesPerDay = 24 * 60;
    long long minuteOfDay = (static_cast<long long>(hour) * 60 + minute) % kMinutesPerDay;
    if (minuteOfDay < 0)
        minuteOfDay += kMinutesPerDay;
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icu::Locale(timeLocale_.c_str())));
    if (!format)
        return {};
    // The reading is already on the local clock: it is written as that time of day in UTC.
    format->adoptTimeZone(icu::TimeZone::createTimeZone("Etc/UTC"));
    icu::UnicodeString text;
    format->format(static_cast<UDate>(minuteOfDay) * 60'000.0, text);
    return utf8(text);
}

std::string LocaleFormats::percent(long long percent) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(
        icu::NumberFormat::createPercentInstance(icu::Locale(numberLocale_.c_str()), status));
    if (U_FAILURE(status) || !format)
        return std::to_string(percent) + "%";
    format->setMaximumFractionDigits(0);
    icu::UnicodeString text;
    format->format(static_cast<double>(percent) / 100.0, text);
    return utf8(text);
}

}  // namespace zavrino::platform
