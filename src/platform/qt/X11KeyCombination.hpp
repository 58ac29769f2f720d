#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zavrino::platform {

/// A global shortcut's key combination as X11 grabs it: one key symbol and a set of core modifier
/// masks.
///
/// Stored text: the combination's portable key-sequence text, modifiers first in the order Ctrl, Alt,
/// Shift, Meta, joined by "+" ("Ctrl+Alt+K", "Meta+Shift+F5", "Ctrl+Space") — what a Qt key-sequence
/// recorder writes with `QKeySequence::PortableText`. Ctrl is the Control key, Alt Mod1, Shift Shift and
/// Meta the Super (Windows) key, Mod4. Text with more than one combination ("Ctrl+K, Ctrl+L"), no key,
/// an unknown key or a key that is itself a modifier is no combination.
struct X11KeyCombination {
    /// X11 modifier masks of the core protocol.
    static constexpr std::uint16_t shiftMask = 1;
    static constexpr std::uint16_t controlMask = 4;
    static constexpr std::uint16_t mod1Mask = 8;
    static constexpr std::uint16_t mod4Mask = 64;
    /// The modifiers a combination can hold; Caps Lock and Num Lock are not among them.
    static constexpr std::uint16_t significantModifiers = shiftMask | controlMask | mod1Mask | mod4Mask;

    std::uint32_t keysym = 0;
    std::uint16_t modifiers = 0;

    /// The combination in stored text, or none (see above).
    static std::optional<X11KeyCombination> parse(std::string_view text);

    bool operator==(const X11KeyCombination&) const = default;
};

}  // namespace zavrino::platform
