#pragma once

#include <cstdint>
#include <string>

namespace zavrino {

/// A whole percentage as the user reads it, in the percent style of the current locale with no
/// fraction digits ("20%" in English). Shared by the threshold picker and the low-battery notice so
/// both show the same form.
std::string percentText(std::int64_t percent);

}  // namespace zavrino
