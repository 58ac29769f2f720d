#pragma once

#include <span>
#include <string>
#include <string_view>

#include "foundation/PrintfFormat.hpp"

namespace zavrino {

/// The text of a string resource in the user's language. English is the development language and the
/// only one the application ships, so the English text is the answer; the comment is for translators.
std::string localized(std::string_view text, std::string_view comment = {});

namespace detail {
std::string localizedFormat(std::string_view key, std::span<const platform::FormatArg> args);
}

/// A string resource with placeholders ("%lld Minutes", "%@ remaining", "Ends at %@."), formatted
/// printf-style with `args` (the argument's own type decides how it is converted; "%@" takes text or a
/// number).
///
/// Plural-aware: an integer placeholder followed by a space and a word ("%lld Hours") takes the English
/// singular of that word when its argument is exactly 1 ("1 Hour"; "0 Hours", "2 Hours", "-1 Hours").
/// The singular is the regular one: "-ies" → "-y", "-sses", "-shes", "-ches", "-xes" lose "es", any other
/// word ending in "s" (but not "ss", "us" or "is") loses the "s"; other words stay as they are.
template <class... A>
std::string localizedFormat(std::string_view key, std::string_view comment, const A&... args) {
    (void)comment;
    const platform::FormatArg erased[] = {platform::makeFormatArg(args)..., platform::FormatArg{}};
    return detail::localizedFormat(key, std::span<const platform::FormatArg>(erased, sizeof...(A)));
}

}  // namespace zavrino
