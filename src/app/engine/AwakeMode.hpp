#pragma once

#include <string_view>

namespace zavrino {

/// Which kinds of idle sleep a session prevents.
enum class AwakeMode {
    /// Idle system sleep only (the user allows the display to sleep).
    system,
    /// Idle system sleep and idle display sleep.
    systemAndDisplay,
};

/// The case name, as logged: "system" or "systemAndDisplay".
constexpr std::string_view toString(AwakeMode mode) {
    return mode == AwakeMode::system ? "system" : "systemAndDisplay";
}

}  // namespace zavrino
