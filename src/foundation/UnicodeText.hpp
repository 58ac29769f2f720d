#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zavrino::platform {

/// Text limits count what a person sees as one character (an extended grapheme cluster: a letter with
/// its combining marks, an emoji with its modifiers and joiners, a flag), never bytes or code points.

/// The first `count` characters of the UTF-8 text `text`; the whole text when it has no more. A cluster
/// is never split. Invalid UTF-8 sequences count as one character each and are kept as they are.
std::string prefixCharacters(std::string_view text, std::size_t count);

/// How many characters the UTF-8 text `text` has.
std::size_t characterCount(std::string_view text);

/// `text` without the white space and line breaks (Unicode's space separators, line and paragraph
/// separators, tab, line feed to carriage return, and next line) at either end.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

}  // namespace zavrino::platform
