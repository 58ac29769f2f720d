/*
 * Cuts, counts and trims UTF-8 text. Cutting and counting share one walker, which runs an ICU
 * character break iterator over the bytes and hands each cluster's end to a callback that keeps
 * the tally and may stop early. Trimming does without the iterator and decodes single code points
 * inward from both ends. ICU failures, and texts too long for the 32-bit offsets of the walker and
 * the trimming, surface as exceptions.
 */
#include "foundation/UnicodeText.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace zavrino::platform {

namespace {

struct BreakIteratorCloser {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
struct TextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

/// Calls `step(offset)` with the byte offset after each character, in order, until it answers false.
template <class Step>
void forEachCharacterEnd(std::string_view text, Step step) {
    // The iterator answers 32-bit offsets.
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        throw std::length_error("text too long for a character count");
    // ICU calls do nothing when handed a failed status, so it starts at zero and is checked after
    // each call.
    UErrorCode status = U_ZERO_ERROR;
    // Refers to the caller's bytes without copying them; declared before the iterator, so it is
    // closed after it.
    std::unique_ptr<UText, TextCloser> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("ICU text: ") + u_errorName(status));
    // The root locale: cluster boundaries do not depend on the language.
    std::unique_ptr<UBreakIterator, BreakIteratorCloser> characters(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("ICU break iterator: ") + u_errorName(status));
    ubrk_setUText(characters.get(), utext.get(), &status);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("ICU break iterator: ") + u_errorName(status));
    // Over UTF-8 text the iterator's offsets are byte offsets.
    for (std::int32_t end = ubrk_next(characters.get()); end != UBRK_DONE;
         end = ubrk_next(characters.get())) {
        if (!step(static_cast<std::size_t>(end)))
            return;
    }
}

bool isWhitespaceOrNewline(UChar32 c) {
    // These are control characters, which the category test below would not report as separators.
    if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85)
        return true;
    const std::int8_t type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

std::string prefixCharacters(std::string_view text, std::size_t count) {
    // Every character takes at least one byte.
    if (text.size() <= count)
        return std::string(text);
    std::size_t taken = 0;
    std::size_t end = 0;
    // Without this guard a count of 0 would still take the first cluster, since the callback
    // stores the offset before it compares.
    if (count > 0) {
        forEachCharacterEnd(text, [&](std::size_t offset) {
            end = offset;
            // For the 4 bytes of "e", U+0301, "x" and a count of 1, the first end is 3, the walk
            // stops and 3 bytes are kept.
            return ++taken < count;
        });
    }
    return std::string(text.substr(0, end));
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    forEachCharacterEnd(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        throw std::length_error("text too long to trim");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        // A negative c marks an ill-formed sequence, which ends the trimming and stays in the
        // text.
        if (c < 0 || !isWhitespaceOrNewline(c))
            break;
        begin = next;
    }
    std::int32_t end = length;
    // Bounded by begin: text of nothing but white space already has begin at length and gives an
    // empty string.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !isWhitespaceOrNewline(c))
            break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace zavrino::platform
