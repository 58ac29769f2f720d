#pragma once

#include <string_view>

namespace zavrino {

/// What powers the Mac now.
enum class PowerSource { ac, battery, unknown };

/// The case name, as logged: "ac", "battery" or "unknown".
constexpr std::string_view toString(PowerSource source) {
    switch (source) {
        case PowerSource::ac:
            return "ac";
        case PowerSource::battery:
            return "battery";
        case PowerSource::unknown:
            return "unknown";
    }
    return "unknown";
}

}  // namespace zavrino
