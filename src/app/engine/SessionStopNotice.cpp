#include "app/engine/SessionStopNotice.hpp"

#include "app/engine/PercentText.hpp"

namespace zavrino {

std::string SessionStopNotice::noticeMessage() const {
    switch (kind_) {
        case Kind::lowBattery:
            // The percent is shown as reported, without a range check.
            return "Battery reached " + percentText(percent_) + ".";
        case Kind::timerEnded:
            return "The selected duration has ended.";
        case Kind::switchedToBattery:
            return "The Mac switched to battery power.";
        case Kind::thermalPressure:
            return "macOS reported serious thermal pressure.";
    }
    return {};
}

std::string SessionStopNotice::noticeShortTitle() const {
    switch (kind_) {
        case Kind::lowBattery:
            return "Stopped \u00B7 Low battery";
        case Kind::timerEnded:
            return "Stopped \u00B7 Timer ended";
        case Kind::switchedToBattery:
            return "Stopped \u00B7 Battery power";
        case Kind::thermalPressure:
            return "Stopped \u00B7 Thermal protection";
    }
    return {};
}

std::string SessionStopNotice::noticeHint() const {
    switch (kind_) {
        case Kind::lowBattery:
        case Kind::switchedToBattery:
            return "Charging does not restart the session. Choose a duration when you're ready.";
        case Kind::timerEnded:
            return "Choose a duration to start a new session.";
        case Kind::thermalPressure:
            return "Let the Mac cool down before starting a new session.";
    }
    return {};
}

}  // namespace zavrino
