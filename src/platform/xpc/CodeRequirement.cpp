/*
 * Turns the text of a code requirement into a CodeRequirement by scanning it once, left to right,
 * with no backtracking across clauses. The parser asks the scanner for one expected token after
 * another, and the first that doesn't fit makes the whole text yield nothing, so a caller gets no
 * half-read requirement.
 */
#include "platform/xpc/CodeRequirement.hpp"

#include <cctype>

namespace zavrino::platform {

namespace {

class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    void skipSpace() {
        // The cast matters: std::isspace is undefined for a negative char, which a non-ASCII byte
        // can be.
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
    }
    bool atEnd() {
        skipSpace();
        return pos_ == text_.size();
    }
    /// Consumes `word` when it comes next as a whole token.
    bool take(std::string_view word) {
        // A failed take moves past white space only, so the caller can try another word at the
        // same place.
        skipSpace();
        if (text_.substr(pos_, word.size()) != word)
            return false;
        std::size_t end = pos_ + word.size();
        // Only words ending in a letter or digit need a boundary after them: "anchor" doesn't
        // match "anchored", while "[" may touch what follows.
        bool wordLike = std::isalnum(static_cast<unsigned char>(word.back())) != 0;
        if (wordLike && end < text_.size() && std::isalnum(static_cast<unsigned char>(text_[end])))
            return false;
        pos_ = end;
        return true;
    }
    /// A double-quoted string without escapes.
    std::optional<std::string> quoted() {
        skipSpace();
        if (pos_ >= text_.size() || text_[pos_] != '"')
            return std::nullopt;
        std::size_t close = text_.find('"', pos_ + 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        std::string value(text_.substr(pos_ + 1, close - pos_ - 1));
        if (value.find('\\') != std::string::npos)
            return std::nullopt;
        pos_ = close + 1;
        return value;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<CodeRequirement> CodeRequirement::parse(std::string_view text) {
    Scanner scan(text);
    CodeRequirement requirement;
    bool first = true;
    while (!scan.atEnd()) {
        // A trailing "and" also fails, since no clause follows it.
        if (!first && !scan.take("and"))
            return std::nullopt;
        first = false;
        if (scan.take("anchor")) {
            if (requirement.anchored || !scan.take("apple") || !scan.take("generic"))
                return std::nullopt;
            requirement.anchored = true;
        } else if (scan.take("identifier")) {
            if (requirement.identifier)
                return std::nullopt;
            requirement.identifier = scan.quoted();
            if (!requirement.identifier)
                return std::nullopt;
        } else if (scan.take("certificate")) {
            if (requirement.teamIdentifier || !scan.take("leaf") || !scan.take("[") ||
                !scan.take("subject.OU") || !scan.take("]") || !scan.take("=")) {
                return std::nullopt;
            }
            requirement.teamIdentifier = scan.quoted();
            if (!requirement.teamIdentifier)
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // Empty or blank text never enters the loop and is no requirement.
    if (first)
        return std::nullopt;
    return requirement;
}

}  // namespace zavrino::platform
