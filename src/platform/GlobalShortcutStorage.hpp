#pragma once

#include <string>
#include <string_view>

namespace zavrino::platform {

/// The user-defaults key under which the global keyboard-shortcut service keeps the key combination of
/// the shortcut `name` (in the application's own domain).
inline std::string globalShortcutDefaultsKey(std::string_view name) {
    return "globalShortcut." + std::string(name);
}

}  // namespace zavrino::platform
