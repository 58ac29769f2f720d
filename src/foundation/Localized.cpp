/*
 * Turns a format key and its arguments into display text, adjusting English plurals on the way.
 * The key is walked once to build a second format, in which a word following a count of one is
 * replaced by its singular, and that format is then filled with the same arguments. Directives are
 * copied verbatim, so argument positions still match in the second pass.
 */
#include "foundation/Localized.hpp"

namespace zavrino {

namespace {

using platform::FormatArg;

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Only the word is folded to lower case, so the suffix must be given in lower case.
bool endsWith(std::string_view word, std::string_view suffix) {
    if (word.size() < suffix.size())
        return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = word[word.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i])
            return false;
    }
    return true;
}

/// The regular English singular of a plural noun.
std::string singular(std::string_view word) {
    // Tested before the plain "s" rule, which would turn "Batteries" into "Batterie". The case of
    // the "I" picks the new ending, so "BATTERIES" gives "BATTERY".
    if (word.size() > 3 && endsWith(word, "ies")) {
        bool upper = word[word.size() - 3] == 'I';
        return std::string(word.substr(0, word.size() - 3)) + (upper ? "Y" : "y");
    }
    for (std::string_view suffix : {"sses", "shes", "ches", "xes"}) {
        if (word.size() > suffix.size() && endsWith(word, suffix))
            return std::string(word.substr(0, word.size() - 2));
    }
    if (word.size() > 2 && endsWith(word, "s") && !endsWith(word, "ss") && !endsWith(word, "us") &&
        !endsWith(word, "is")) {
        return std::string(word.substr(0, word.size() - 1));
    }
    return std::string(word);
}

bool isOne(const FormatArg& arg) {
    return (arg.kind == FormatArg::Kind::signedInt && arg.i == 1) ||
           (arg.kind == FormatArg::Kind::unsignedInt && arg.u == 1);
}

}  // namespace

std::string localized(std::string_view text, std::string_view comment) {
    (void)comment;
    return std::string(text);
}

namespace detail {

std::string localizedFormat(std::string_view key, std::span<const FormatArg> args) {
    // Each count of exactly one makes the word right after it singular; then the result is formatted.
    std::string format;
    format.reserve(key.size());
    std::size_t singularEnd = 0;  // the part of the key already replaced by a singular
    platform::walkFormat(
        key,
        [&](std::string_view piece) {
            // The offset is found by pointer difference, so each piece must be a view into the key
            // itself.
            std::size_t offset = static_cast<std::size_t>(piece.data() - key.data());
            if (offset + piece.size() > singularEnd)
                format.append(piece.substr(singularEnd > offset ? singularEnd - offset : 0));
        },
        [&](const platform::FormatDirective& directive, std::size_t index) {
            format.append(key.substr(directive.begin, directive.end - directive.begin));
            bool integer =
                directive.conversion == 'd' || directive.conversion == 'i' || directive.conversion == 'u';
            std::size_t space = directive.end;
            // The bounds tests come first because the later ones index the arguments and the key.
            if (!integer || index >= args.size() || !isOne(args[index]) || space + 1 >= key.size() ||
                key[space] != ' ' || !isLetter(key[space + 1])) {
                return;
            }
            std::size_t wordEnd = space + 1;
            while (wordEnd < key.size() && isLetter(key[wordEnd]))
                ++wordEnd;
            format.push_back(' ');
            format.append(singular(key.substr(space + 1, wordEnd - space - 1)));
            // For "%lld Hours left" and 1, the word ends at 10; the next piece starts at 4, so its
            // first six characters are skipped and " left" remains.
            singularEnd = wordEnd;
        });
    return platform::formatPrintf(format, args);
}

}  // namespace detail

}  // namespace zavrino
