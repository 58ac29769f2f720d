/*
 * Looks up the current locale's formats at every call, keeping nothing between calls.
 */
#include "app/engine/PercentText.hpp"

#include "foundation/LocaleFormats.hpp"

namespace zavrino {

std::string percentText(std::int64_t percent) {
    return platform::LocaleFormats::current().percent(percent);
}

}  // namespace zavrino
