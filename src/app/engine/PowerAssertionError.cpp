#include "app/engine/PowerAssertionError.hpp"

#include <cstdio>

namespace zavrino {

namespace {

std::string describe(const std::string& operation, std::int32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
    return operation + " failed (IOKit " + hex + ").";
}

}  // namespace

PowerAssertionError::PowerAssertionError(std::string operation, std::int32_t code)
    : Error(describe(operation, code)), operation_(std::move(operation)), code_(code) {}

}  // namespace zavrino
