#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/PropertyValue.hpp"

/// The text of a user-defaults file: one JSON object, the domain's dictionary. Booleans, integers,
/// doubles (always written with a fraction or an exponent, so they come back as doubles), text, arrays
/// and dictionaries are plain JSON. The kinds JSON lacks are objects with one tag member:
///   data                     {"$data": "<base64>"}
///   date                     {"$date": <seconds since 2001-01-01 UTC>}
///   NaN and infinities       {"$real": "nan" | "inf" | "-inf"}
///   a dictionary whose only key starts with "$" (so it cannot be taken for a tag)
///                            {"$dictionary": {...}}
namespace zavrino::platform::userdefaults {

std::string encodeDomain(const PropertyDictionary& domain);

/// The domain in `text`, or none when the text is not such a file (not JSON, not an object, a null,
/// a malformed tag).
std::optional<PropertyDictionary> decodeDomain(std::string_view text);

}  // namespace zavrino::platform::userdefaults
