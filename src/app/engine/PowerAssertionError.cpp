/*
 * Builds the localized message of a failed power call, then keeps the operation and the status as
 * separate fields for callers that need more than the text.
 */
#include "app/engine/PowerAssertionError.hpp"

#include "foundation/Localized.hpp"

namespace zavrino {

namespace {

std::string describe(const std::string& operation, std::int32_t code, const std::string& cause) {
    // A cause replaces the status in the text only; code() still answers the number.
    if (!cause.empty())
        return localizedFormat("%@ failed: %@.",
                               "Error details: a localized operation followed by what failed, in the words "
                               "of the operating system.",
                               operation, cause);
    // The status as its unsigned 32-bit pattern, so negative statuses read e00002bc and so on.
    return localizedFormat("%@ failed (IOKit 0x%08x).",
                           "Error details: a localized operation followed by a hexadecimal IOKit error code.",
                           operation, static_cast<std::uint32_t>(code));
}

}  // namespace

// The base is initialized before the members, so describe reads operation before it is moved away.
PowerAssertionError::PowerAssertionError(std::string operation, std::int32_t code, const std::string& cause)
    : Error(describe(operation, code, cause)), operation_(std::move(operation)), code_(code) {}

}  // namespace zavrino
