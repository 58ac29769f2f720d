#include "app/engine/ShortTimeText.hpp"

#include <cstdio>

namespace zavrino {

std::string shortTimeText(Date date, const platform::Calendar& calendar) {
    auto parts = calendar.components(date);
    if (!parts)
        return {};
    // English is the application's development language and the only one shipped: a 12-hour clock
    // without leading zero on the hour, then AM or PM.
    int hour = parts->hour % 12 == 0 ? 12 : parts->hour % 12;
    char text[16];
    std::snprintf(text, sizeof text, "%d:%02d %s", hour, parts->minute, parts->hour < 12 ? "AM" : "PM");
    return text;
}

}  // namespace zavrino
