/*
 * Splits a date into calendar parts and formats only hour and minute, so seconds never reach the
 * text.
 */
#include "app/engine/ShortTimeText.hpp"

#include "foundation/LocaleFormats.hpp"

namespace zavrino {

std::string shortTimeText(Date date, const platform::Calendar& calendar) {
    auto parts = calendar.components(date);
    if (!parts)
        return {};
    return platform::LocaleFormats::current().shortTime(parts->hour, parts->minute);
}

}  // namespace zavrino
