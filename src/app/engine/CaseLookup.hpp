#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace zavrino {

/// The first of `cases` that `matches`, or none: how the enumerations turn a stored value back into
/// a case, accepting only an exact match.
template <class Enum, std::size_t N, class Matches>
std::optional<Enum> findCase(const std::array<Enum, N>& cases, Matches matches) {
    for (const Enum& candidate : cases) {
        if (matches(candidate))
            return candidate;
    }
    return std::nullopt;
}

}  // namespace zavrino
