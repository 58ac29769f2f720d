#pragma once

#include <string_view>

#include "foundation/PropertyValue.hpp"

namespace zavrino::platform {

/// Reads a property list in either of its stored forms, XML ("<plist>…") or binary ("bplist00…"),
/// chosen by the data itself, into the values user defaults hold. Anything it cannot read, including
/// an unknown form, a truncated or self-referencing binary list and text that is not a property list,
/// fails with FoundationError `propertyListReadCorrupt`. Pure; callable from any thread.
PropertyValue readPropertyList(std::string_view bytes);

}  // namespace zavrino::platform
