#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace zavrino::platform {

/// A four-character code as the platform packs it: the four bytes big-endian in one 32-bit value,
/// so "quia" is 0x71756961. Usable in constant expressions; a code that is not exactly four
/// characters long throws std::invalid_argument (a compile error in a constant expression).
constexpr std::uint32_t fourCharCode(std::string_view code) {
    if (code.size() != 4) {
        throw std::invalid_argument("a four-character code has four characters");
    }
    std::uint32_t value = 0;
    for (const char c : code) {
        value = (value << 8) | static_cast<unsigned char>(c);
    }
    return value;
}

/// The quit reasons the system gives with a quit request: quit all applications, shut down, restart,
/// log out.
inline constexpr std::uint32_t kQuitReasonQuitAll = fourCharCode("quia");
inline constexpr std::uint32_t kQuitReasonShutDown = fourCharCode("shut");
inline constexpr std::uint32_t kQuitReasonRestart = fourCharCode("rest");
inline constexpr std::uint32_t kQuitReasonReallyLogOut = fourCharCode("rlgo");

}  // namespace zavrino::platform
