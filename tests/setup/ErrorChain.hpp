#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/PlatformError.hpp"

namespace zavrino {

/// One error of a chain: its domain and code.
struct ChainLink {
    std::string domain;
    std::int64_t code;
};

/// A platform error made of `links`, outermost first, each the underlying error of the one before.
inline platform::PlatformError chainOf(const std::vector<ChainLink>& links) {
    std::optional<platform::PlatformError> inner;
    for (auto link = links.rbegin(); link != links.rend(); ++link) {
        platform::PlatformError outer(link->domain, link->code, std::nullopt, std::move(inner));
        inner = std::move(outer);
    }
    return *inner;
}

}  // namespace zavrino
