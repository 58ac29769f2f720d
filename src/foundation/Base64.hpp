#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zavrino::platform {

/// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(std::span<const std::uint8_t> bytes);

/// Strict decoding: the length must be a multiple of four, padding only at the end, no whitespace,
/// and unused bits of the last group must be zero. Anything else answers none.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace zavrino::platform
