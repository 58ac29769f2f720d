/*
 * Turns the kind of a stop notice into the three texts shown for it: a full sentence, a short
 * status line and follow-up advice. Each text comes from its own switch over `kind_`, so a new
 * kind needs a branch in all three. The level in `percent_` enters only the low-battery sentence.
 */
#include "app/engine/SessionStopNotice.hpp"

#include "app/engine/PercentText.hpp"
#include "foundation/Localized.hpp"

namespace zavrino {

std::string SessionStopNotice::noticeMessage() const {
    switch (kind_) {
        // `percentText` supplies the percent symbol, so the format has none of its own: a level of
        // 20 gives "Battery reached 20%." in English.
        case Kind::lowBattery:
            // The percent is shown as reported, without a range check.
            return localizedFormat(
                "Battery reached %@.",
                "Automatic stop reason. The argument is an already localized battery percentage, "
                "including the percent symbol and any spacing.",
                percentText(percent_));
        case Kind::timerEnded:
            return localized("The selected duration has ended.");
        case Kind::switchedToBattery:
            return localized("The Mac switched to battery power.");
        case Kind::thermalPressure:
            return localized("macOS reported serious thermal pressure.");
    }
    // Reached only when `kind_` holds no listed value. Without a default label, compilers that
    // check enum switches can point out an unhandled kind.
    return {};
}

std::string SessionStopNotice::noticeShortTitle() const {
    switch (kind_) {
        case Kind::lowBattery:
            return localized("Stopped \u00B7 Low battery");
        case Kind::timerEnded:
            return localized("Stopped \u00B7 Timer ended");
        case Kind::switchedToBattery:
            return localized("Stopped \u00B7 Battery power");
        case Kind::thermalPressure:
            return localized("Stopped \u00B7 Thermal protection");
    }
    return {};
}

std::string SessionStopNotice::noticeHint() const {
    switch (kind_) {
        case Kind::lowBattery:
        case Kind::switchedToBattery:
            return localized("Charging does not restart the session. Choose a duration when you're ready.");
        case Kind::timerEnded:
            return localized("Choose a duration to start a new session.");
        case Kind::thermalPressure:
            return localized("Let the Mac cool down before starting a new session.");
    }
    return {};
}

}  // namespace zavrino
