/*
 * Decodes a property list, in XML or binary form, into a tree of PropertyValue. readPropertyList
 * picks the form from the first bytes and runs one short-lived reader over them. XmlReader moves a
 * single cursor forward through the text, each method leaving it just past what it consumed.
 * BinaryReader jumps between offsets instead, so its document() must read and check the trailer
 * before any object is touched. Both build their results through the same make functions, limit
 * their recursion by kMaxDepth and report malformed input through corrupt().
 */
#include "foundation/PropertyListReader.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Base64.hpp"
#include "foundation/FoundationError.hpp"

namespace zavrino::platform {

namespace {

using Value = PropertyValue;
using Bytes = PropertyData;

// Nesting deeper than this is refused rather than risk the stack; real preferences nest a few levels.
constexpr int kMaxDepth = 512;

// The single exit for malformed input. Being noreturn, it lets functions and switch cases end with
// this call instead of a value.
[[noreturn]] void corrupt() {
    throw FoundationError(FoundationError::Code::propertyListReadCorrupt);
}

Value makeBool(bool v) {
    return Value{v};
}
Value makeInteger(std::int64_t v) {
    return Value{v};
}
Value makeReal(double v) {
    return Value{v};
}
Value makeString(std::string v) {
    return Value{std::move(v)};
}
Value makeData(Bytes v) {
    return Value{std::move(v)};
}
Value makeDate(Date v) {
    return Value{v};
}
Value makeArray(std::vector<Value> items) {
    return Value{PropertyArray(std::move(items))};
}
// Takes pairs in file order, which is what makes "last" well defined for repeated keys in both
// forms.
Value makeDictionary(std::vector<std::pair<std::string, Value>> entries) {
    PropertyDictionary dictionary;
    // A repeated key keeps its last value.
    for (auto& [key, value] : entries)
        dictionary.insert_or_assign(std::move(key), std::move(value));
    return Value{std::move(dictionary)};
}

// Encodes one code point as one to four bytes: U+20AC becomes E2 82 AC. Surrogates and values
// above 0x10FFFF have no valid UTF-8 form and are refused, which also catches an unpaired low
// surrogate from the binary reader.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        corrupt();
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day falls at the very end and month lengths follow
    // one formula. January and February therefore belong to the previous year.
    y -= m <= 2 ? 1 : 0;
    // Whole 400-year eras of 146097 days are split off, rounding down for negative years too. For
    // 1970-01-01 the year becomes 1969, era is 4, yoe 369, doy 306 and doe 135080, so the result
    // is 584388 + 135080 - 719468 = 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// ---------------------------------------------------------------------------------------------
// XML form

class XmlReader {
  public:
    // The text is viewed, not copied, so it must outlive the reader.
    explicit XmlReader(std::string_view text) : in_(text) {}

    Value document() {
        // A byte-order mark may precede the declaration.
        if (in_.substr(0, 3) == "\xEF\xBB\xBF")
            pos_ = 3;
        skipMisc();
        Tag tag = openTag();
        // The "plist" wrapper is optional: a bare value element is accepted as the whole document.
        // When the wrapper is present it must hold exactly one value.
        const bool wrapped = tag.name == "plist";
        if (wrapped) {
            if (tag.selfClosing)
                corrupt();
            skipMisc();
            tag = openTag();
        }
        Value result = value(tag, 1);
        skipMisc();
        if (wrapped) {
            closeTag("plist");
            skipMisc();
        }
        // Anything left after the value, other than whitespace, comments and the like, makes the
        // document invalid.
        if (pos_ != in_.size())
            corrupt();
        return result;
    }

  private:
    struct Tag {
        // A view into the input, so a tag costs no allocation and stays usable while its content
        // is read.
        std::string_view name;
        bool selfClosing = false;
    };

    // Works at the end of the input as well: substr then gives an empty or shortened view, which
    // does not match. It relies on pos_ never passing in_.size().
    bool startsWith(std::string_view s) const { return in_.substr(pos_, s.size()) == s; }

    void skipPast(std::string_view terminator) {
        auto end = in_.find(terminator, pos_);
        if (end == std::string_view::npos)
            corrupt();
        pos_ = end + terminator.size();
    }

    // Whitespace, comments, processing instructions and the document type declaration.
    void skipMisc() {
        while (pos_ < in_.size()) {
            if (isSpace(in_[pos_])) {
                ++pos_;
            } else if (startsWith("<!--")) {
                skipPast("-->");
            } else if (startsWith("<?")) {
                skipPast("?>");
            } else if (startsWith("<!DOCTYPE")) {
                skipDoctype();
            } else {
                return;
            }
        }
    }

    // A ">" inside the bracketed internal subset does not end the declaration, hence the bracket
    // count. Entities declared there are not recorded, so entity() refuses references to them.
    void skipDoctype() {
        int brackets = 0;
        for (; pos_ < in_.size(); ++pos_) {
            char c = in_[pos_];
            if (c == '[')
                ++brackets;
            else if (c == ']')
                --brackets;
            else if (c == '>' && brackets <= 0) {
                ++pos_;
                return;
            }
        }
        corrupt();
    }

    static bool isNameChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '-' || c == '.';
    }

    std::string_view name() {
        std::size_t start = pos_;
        while (pos_ < in_.size() && isNameChar(in_[pos_]))
            ++pos_;
        // An empty name is an error, so callers can count on at least one character having been
        // consumed.
        if (pos_ == start)
            corrupt();
        return in_.substr(start, pos_ - start);
    }

    void skipSpace() {
        while (pos_ < in_.size() && isSpace(in_[pos_]))
            ++pos_;
    }

    // Expects the cursor on "<" and leaves it after the closing ">". Closing tags are refused
    // here, which is how a dictionary key without a value is caught.
    Tag openTag() {
        if (!startsWith("<") || startsWith("</"))
            corrupt();
        ++pos_;
        Tag tag{name()};
        // Attributes are read over and ignored (plist's version attribute).
        while (true) {
            skipSpace();
            if (pos_ >= in_.size())
                corrupt();
            if (startsWith("/>")) {
                pos_ += 2;
                tag.selfClosing = true;
                return tag;
            }
            if (in_[pos_] == '>') {
                ++pos_;
                return tag;
            }
            name();
            skipSpace();
            if (!startsWith("="))
                corrupt();
            ++pos_;
            skipSpace();
            if (pos_ >= in_.size() || (in_[pos_] != '"' && in_[pos_] != '\''))
                corrupt();
            char quote = in_[pos_++];
            // Searching for the same quote character lets the value contain ">" or the other kind
            // of quote.
            auto end = in_.find(quote, pos_);
            if (end == std::string_view::npos)
                corrupt();
            pos_ = end + 1;
        }
    }

    // Matching the name enforces proper nesting. Space is allowed before the ">", but not between
    // "</" and the name.
    void closeTag(std::string_view expected) {
        if (!startsWith("</"))
            corrupt();
        pos_ += 2;
        if (name() != expected)
            corrupt();
        skipSpace();
        if (!startsWith(">"))
            corrupt();
        ++pos_;
    }

    // Called with the cursor on "&" and leaves it after ";". Only the five predefined names and
    // numeric references are known.
    void entity(std::string& out) {
        auto end = in_.find(';', pos_);
        // The limit keeps a stray "&" from being paired with a distant ";". The longest code
        // point, "&#x10FFFF;", has its ";" 9 characters after the "&", so a few leading zeros
        // still fit.
        if (end == std::string_view::npos || end - pos_ > 12)
            corrupt();
        std::string_view ref = in_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        if (ref == "lt")
            out += '<';
        else if (ref == "gt")
            out += '>';
        else if (ref == "amp")
            out += '&';
        else if (ref == "quot")
            out += '"';
        else if (ref == "apos")
            out += '\'';
        else if (ref.size() > 1 && ref[0] == '#') {
            int base = 10;
            ref.remove_prefix(1);
            if (!ref.empty() && (ref[0] == 'x' || ref[0] == 'X')) {
                base = 16;
                ref.remove_prefix(1);
            }
            std::uint32_t cp = 0;
            auto [ptr, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), cp, base);
            // The whole reference must be digits of the chosen base, so trailing characters are
            // refused. "&#x41;" gives 0x41, the letter A; code point 0 is not allowed.
            if (ec != std::errc() || ptr != ref.data() + ref.size() || ref.empty() || cp == 0)
                corrupt();
            appendUtf8(out, cp);
        } else {
            corrupt();
        }
    }

    // The character data of an element up to its closing tag; entities and CDATA sections resolved,
    // comments dropped, any nested element refused.
    std::string text(const Tag& tag) {
        std::string out;
        // A self-closing element has no closing tag to consume. It yields empty text, so
        // "<string/>" is an empty string while "<integer/>" fails later in integer().
        if (tag.selfClosing)
            return out;
        while (true) {
            if (pos_ >= in_.size())
                corrupt();
            char c = in_[pos_];
            if (c == '&') {
                // Entity results go straight to the output and are not scanned again, so
                // "&amp;lt;" yields the text "&lt;".
                entity(out);
            } else if (startsWith("<![CDATA[")) {
                // CDATA content is copied as it stands, with "&" and "<" having no special meaning
                // up to "]]>".
                pos_ += 9;
                auto end = in_.find("]]>", pos_);
                if (end == std::string_view::npos)
                    corrupt();
                out.append(in_.substr(pos_, end - pos_));
                pos_ = end + 3;
            } else if (startsWith("<!--")) {
                skipPast("-->");
            } else if (c == '<') {
                // CDATA and comments have been ruled out by now, so a "<" must start this
                // element's closing tag. closeTag refuses a nested element because it lacks "</".
                closeTag(tag.name);
                return out;
            } else {
                // Whitespace is kept, as it matters in strings and keys. The number, date and data
                // parsers strip it themselves.
                out += c;
                ++pos_;
            }
        }
    }

    // Expects the opening tag to be consumed already and reads through the matching closing tag.
    // Containers call back here with depth + 1; the root counts as 1, so a value at depth 513 is
    // refused.
    Value value(const Tag& tag, int depth) {
        if (depth > kMaxDepth)
            corrupt();
        const std::string_view n = tag.name;
        if (n == "dict")
            return dictionary(tag, depth);
        if (n == "array")
            return array(tag, depth);
        if (n == "string")
            return makeString(text(tag));
        if (n == "integer")
            return makeInteger(integer(text(tag)));
        if (n == "real")
            return makeReal(real(text(tag)));
        if (n == "true" || n == "false") {
            // Both "<true/>" and "<true></true>" are accepted. Reading the text is also what
            // consumes the closing tag.
            if (!trim(text(tag)).empty())
                corrupt();
            return makeBool(n == "true");
        }
        if (n == "date")
            return makeDate(date(text(tag)));
        if (n == "data")
            return makeData(base64(text(tag)));
        // Any other element name ends here, including a "key" outside a dictionary.
        corrupt();
    }

    Value dictionary(const Tag& tag, int depth) {
        std::vector<std::pair<std::string, Value>> entries;
        if (tag.selfClosing)
            return makeDictionary(std::move(entries));
        while (true) {
            // Comments and whitespace may stand before each key and, through the second call
            // below, between a key and its value.
            skipMisc();
            if (startsWith("</")) {
                closeTag("dict");
                return makeDictionary(std::move(entries));
            }
            Tag keyTag = openTag();
            if (keyTag.name != "key")
                corrupt();
            std::string key = text(keyTag);
            skipMisc();
            Tag valueTag = openTag();
            // The value is read fully before the next key, so the cursor is again between entries
            // when the loop repeats.
            entries.emplace_back(std::move(key), value(valueTag, depth + 1));
        }
    }

    Value array(const Tag& tag, int depth) {
        std::vector<Value> items;
        if (tag.selfClosing)
            return makeArray(std::move(items));
        while (true) {
            skipMisc();
            if (startsWith("</")) {
                closeTag("array");
                return makeArray(std::move(items));
            }
            // Items are told from the end of the array only by "</", so an input that stops early
            // fails here instead of giving a shortened array.
            Tag itemTag = openTag();
            items.push_back(value(itemTag, depth + 1));
        }
    }

    // Accepts an optional sign, then decimal digits or "0x" with hexadecimal ones, so "-0x10" is
    // -16.
    static std::int64_t integer(const std::string& raw) {
        std::string_view s = trim(raw);
        bool negative = false;
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
            negative = s[0] == '-';
            s.remove_prefix(1);
        }
        int base = 10;
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            s.remove_prefix(2);
        }
        // The digits are read as an unsigned magnitude, which makes from_chars refuse a second
        // sign and leaves room for the magnitude of the lowest int64 value.
        std::uint64_t magnitude = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
        if (s.empty() || ec != std::errc() || ptr != s.data() + s.size())
            corrupt();
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (negative) {
            if (magnitude > max + 1)
                corrupt();
            // The lowest value has a magnitude one above the positive maximum, so it cannot be
            // cast to int64 and then negated; it is returned directly.
            return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
        }
        if (magnitude > max)
            corrupt();
        return static_cast<std::int64_t>(magnitude);
    }

    static double real(const std::string& raw) {
        std::string_view s = trim(raw);
        // from_chars does not accept a leading "+", so it is removed first.
        if (!s.empty() && s[0] == '+')
            s.remove_prefix(1);
        double v = 0;
        // from_chars ignores the locale, so the decimal separator is a point everywhere. A number
        // beyond the range of double is refused through ec.
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || ec != std::errc() || ptr != s.data() + s.size())
            corrupt();
        return v;
    }

    // "2024-03-01T12:30:15Z", always in UTC.
    static Date date(const std::string& raw) {
        std::string_view s = trim(raw);
        // The exact length and separator positions are checked first, so the fixed offsets used by
        // field() stay inside the string.
        if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
            s[19] != 'Z')
            corrupt();
        auto field = [&](std::size_t at, std::size_t len) {
            unsigned v = 0;
            auto [ptr, ec] = std::from_chars(s.data() + at, s.data() + at + len, v);
            // Each field must consist entirely of digits; an unsigned from_chars accepts neither
            // signs nor spaces.
            if (ec != std::errc() || ptr != s.data() + at + len)
                corrupt();
            return v;
        };
        unsigned year = field(0, 4), month = field(5, 2), day = field(8, 2);
        unsigned hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
        // A second of 60 is allowed for leap seconds and simply rolls into the next minute in the
        // sum below.
        if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
            corrupt();
        // "1970-01-02T00:00:01Z" gives 1 * 86400 + 1 = 86401.
        double unix = static_cast<double>(daysFromCivil(year, month, day)) * 86400.0 + hour * 3600.0 +
                      minute * 60.0 + second;
        return Date::fromUnixSeconds(unix);
    }

    // Base64 that may be broken into lines and indented, as writers lay it out.
    static Bytes base64(const std::string& raw) {
        std::string compact;
        for (char c : raw)
            if (!isSpace(c))
                compact += c;
        auto decoded = base64Decode(compact);
        if (!decoded)
            corrupt();
        return std::move(*decoded);
    }

    std::string_view in_;
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Binary form: "bplist00", the objects, a table of their offsets and a 32-byte trailer.

class BinaryReader {
  public:
    explicit BinaryReader(std::string_view data) : data_(data) {}

    Value document() {
        constexpr std::size_t headerSize = 8, trailerSize = 32;
        // The smallest input has a header, a trailer and at least one byte between them. This
        // check also keeps the subtraction for the trailer position from wrapping.
        if (data_.size() < headerSize + trailerSize + 1)
            corrupt();
        const std::size_t trailer = data_.size() - trailerSize;
        // The trailer gives the byte widths of offsets and object references, then the object
        // count, the root's index and the position of the offset table, the last three as 8-byte
        // numbers.
        offsetSize_ = byte(trailer + 6);
        refSize_ = byte(trailer + 7);
        const std::uint64_t count = unsignedAt(trailer + 8, 8);
        const std::uint64_t top = unsignedAt(trailer + 16, 8);
        const std::uint64_t table = unsignedAt(trailer + 24, 8);
        // unsignedAt collects its result in 64 bits, so widths above 8 cannot be held. Zero must
        // be refused because these widths are used as divisors.
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
            corrupt();
        if (count == 0 || top >= count || table < headerSize || table > trailer)
            corrupt();
        // Dividing the available space avoids the overflow that count * offsetSize_ could suffer.
        // With 10 bytes of table and 2-byte offsets, at most 5 objects fit. It also bounds the
        // allocation of inProgress_.
        if (count > (trailer - table) / offsetSize_)
            corrupt();
        table_ = static_cast<std::size_t>(table);
        count_ = static_cast<std::size_t>(count);
        // Objects lie between the header and the offset table.
        objectsEnd_ = table_;
        inProgress_.assign(count_, false);
        // Shared references can make the tree much larger than the file; bound the work.
        budget_ = data_.size() * 16 + 4096;
        return object(static_cast<std::size_t>(top), 0);
    }

  private:
    std::uint8_t byte(std::size_t at) const {
        if (at >= data_.size())
            corrupt();
        return static_cast<std::uint8_t>(data_[at]);
    }

    // Reads a big-endian number: the bytes 01 02 give 258. The bounds test subtracts instead of
    // adding, so a huge size cannot wrap around. Callers keep size at 8 or less.
    std::uint64_t unsignedAt(std::size_t at, std::size_t size) const {
        if (at > data_.size() || size > data_.size() - at)
            corrupt();
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < size; ++i)
            v = (v << 8) | static_cast<std::uint8_t>(data_[at + i]);
        return v;
    }

    // Checks that [at, at + size) lies inside the object area.
    void need(std::size_t at, std::uint64_t size) const {
        if (at > objectsEnd_ || size > objectsEnd_ - at)
            corrupt();
    }

    // Turns an object's index into its position through the offset table. With 2-byte offsets,
    // object 3 has its entry at table_ + 6. Offsets below 8 would point into the header.
    std::size_t offsetOf(std::size_t ref) const {
        if (ref >= count_)
            corrupt();
        std::uint64_t offset = unsignedAt(table_ + ref * offsetSize_, offsetSize_);
        if (offset < 8 || offset >= objectsEnd_)
            corrupt();
        return static_cast<std::size_t>(offset);
    }

    // The element count of a marker: its low nibble, or a following integer object when that is 0xF.
    // Moves `at` past the count.
    std::uint64_t length(std::uint8_t marker, std::size_t& at) const {
        std::uint8_t low = marker & 0x0F;
        // Counts up to 14 fit in the marker itself. For 5F 10 14 the nibble is 0xF, the next byte
        // announces a 1-byte integer, and the count is 0x14 = 20.
        if (low != 0x0F)
            return low;
        need(at, 1);
        std::uint8_t intMarker = byte(at);
        if ((intMarker & 0xF0) != 0x10 || (intMarker & 0x0F) > 3)
            corrupt();
        std::size_t size = std::size_t{1} << (intMarker & 0x0F);
        need(at + 1, size);
        std::uint64_t v = unsignedAt(at + 1, size);
        at += 1 + size;
        // The count is not yet checked against the data and may be as large as 64 bits allow, so
        // callers must bound it before multiplying or allocating.
        return v;
    }

    std::vector<std::size_t> refs(std::size_t at, std::uint64_t n) const {
        // Checked by division so that n * refSize_ below cannot overflow and reserve() stays
        // within what the file can hold. The min keeps the subtraction from wrapping when at lies
        // past the object area.
        if (n > (objectsEnd_ - std::min(at, objectsEnd_)) / refSize_)
            corrupt();
        need(at, n * refSize_);
        std::vector<std::size_t> out;
        out.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t i = 0; i < n; ++i) {
            std::uint64_t ref = unsignedAt(at + static_cast<std::size_t>(i) * refSize_, refSize_);
            // Every index is validated here, so object() can use it on inProgress_ directly.
            if (ref >= count_)
                corrupt();
            out.push_back(static_cast<std::size_t>(ref));
        }
        return out;
    }

    // Reads a string object by reference. Dictionary keys come here directly rather than through
    // object(), so a key of any other type is refused by the default case.
    std::string string(std::size_t ref) {
        std::size_t at = offsetOf(ref);
        std::uint8_t marker = byte(at++);
        std::uint64_t n = length(marker, at);
        switch (marker >> 4) {
            case 0x5: {  // ASCII
                need(at, n);
                std::string out(data_.substr(at, static_cast<std::size_t>(n)));
                for (char c : out)
                    if (static_cast<unsigned char>(c) > 0x7F)
                        corrupt();
                return out;
            }
            case 0x6: {  // UTF-16, big-endian
                // Here n counts 16-bit units, not bytes. This bound keeps n * 2 from overflowing.
                if (n > objectsEnd_ / 2)
                    corrupt();
                need(at, n * 2);
                std::string out;
                for (std::uint64_t i = 0; i < n; ++i) {
                    auto unit = static_cast<std::uint32_t>(unsignedAt(at + 2 * i, 2));
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        // A high surrogate needs a second unit, so the index moves on inside the
                        // loop body. D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                        if (++i >= n)
                            corrupt();
                        auto low = static_cast<std::uint32_t>(unsignedAt(at + 2 * i, 2));
                        if (low < 0xDC00 || low > 0xDFFF)
                            corrupt();
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    }
                    appendUtf8(out, unit);
                }
                return out;
            }
            default:
                corrupt();
        }
    }

    Value object(std::size_t ref, int depth) {
        // An object met again while its own contents are still being read means a cycle, which
        // would recurse until the depth limit. The budget covers the other case, shared objects
        // expanded many times without any cycle.
        if (depth > kMaxDepth || budget_ == 0 || inProgress_.at(ref))
            corrupt();
        --budget_;
        std::size_t at = offsetOf(ref);
        std::uint8_t marker = byte(at);
        std::uint8_t low = marker & 0x0F;
        switch (marker >> 4) {
            case 0x0:
                // Only the two booleans are accepted from this group; other markers with a zero
                // high nibble are refused.
                if (marker == 0x08 || marker == 0x09)
                    return makeBool(marker == 0x09);
                corrupt();
            case 0x1:
                // The low nibble is the power of two of the size, so marker 0x12 is followed by 4
                // bytes.
                return makeInteger(integer(at + 1, low));
            case 0x2: {
                if (low == 2) {
                    need(at + 1, 4);
                    // The bytes are the IEEE bit pattern, so they are reinterpreted rather than
                    // converted; a 4-byte float then widens to double exactly.
                    return makeReal(std::bit_cast<float>(static_cast<std::uint32_t>(unsignedAt(at + 1, 4))));
                }
                if (low == 3) {
                    need(at + 1, 8);
                    return makeReal(std::bit_cast<double>(unsignedAt(at + 1, 8)));
                }
                corrupt();
            }
            case 0x3:
                if (marker != 0x33)
                    corrupt();
                need(at + 1, 8);
                // Binary dates count from Date's reference point, whereas the XML path supplies
                // seconds since 1970.
                return makeDate(Date::fromReferenceSeconds(std::bit_cast<double>(unsignedAt(at + 1, 8))));
            case 0x4: {
                ++at;
                std::uint64_t n = length(marker, at);
                // Must come before the pointers are formed: it guarantees that begin + n stays
                // inside the data.
                need(at, n);
                auto begin = reinterpret_cast<const std::uint8_t*>(data_.data()) + at;
                return makeData(Bytes(begin, begin + n));
            }
            case 0x5:
            case 0x6:
                return makeString(string(ref));
            case 0x8:  // an archiver's object reference; kept as its number
                if (low > 7)
                    corrupt();
                // The nibble stores the size minus one, so marker 0x80 has one byte of content and
                // 0x87 has eight.
                need(at + 1, low + 1u);
                return makeInteger(static_cast<std::int64_t>(unsignedAt(at + 1, low + 1u)));
            case 0xA:
            case 0xC: {  // array, set
                ++at;
                std::uint64_t n = length(marker, at);
                auto items = refs(at, n);
                // Set only while the children are read. Clearing it afterwards lets two siblings
                // refer to the same array without being mistaken for a cycle.
                inProgress_[ref] = true;
                std::vector<Value> values;
                values.reserve(items.size());
                for (std::size_t item : items)
                    values.push_back(object(item, depth + 1));
                inProgress_[ref] = false;
                // Sets have no type of their own in the result and become arrays in file order.
                return makeArray(std::move(values));
            }
            case 0xD: {
                ++at;
                std::uint64_t n = length(marker, at);
                auto keys = refs(at, n);
                // All key references come first, followed by equally many value references, so
                // entry i pairs keys[i] with values[i].
                auto values = refs(at + keys.size() * refSize_, n);
                inProgress_[ref] = true;
                std::vector<std::pair<std::string, Value>> entries;
                entries.reserve(keys.size());
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    std::string key = string(keys[i]);
                    entries.emplace_back(std::move(key), object(values[i], depth + 1));
                }
                inProgress_[ref] = false;
                return makeDictionary(std::move(entries));
            }
            default:
                corrupt();
        }
    }

    // Integers of 1, 2 and 4 bytes are unsigned, of 8 bytes signed; 16-byte ones are accepted while
    // their value fits 64 signed bits.
    std::int64_t integer(std::size_t at, std::uint8_t low) const {
        if (low > 4)
            corrupt();
        std::size_t size = std::size_t{1} << low;
        need(at, size);
        if (size == 16) {
            std::uint64_t high = unsignedAt(at, 8), lowPart = unsignedAt(at + 8, 8);
            // The value fits when the upper half is only a sign extension of the lower: all zeros
            // above a clear top bit, or all ones above a set one. The lower half then already
            // holds the result.
            bool fitsPositive = high == 0 && lowPart <= static_cast<std::uint64_t>(INT64_MAX);
            bool fitsNegative = high == UINT64_MAX && lowPart > static_cast<std::uint64_t>(INT64_MAX);
            if (!fitsPositive && !fitsNegative)
                corrupt();
            return static_cast<std::int64_t>(lowPart);
        }
        // Shorter values come back zero-extended and so stay non-negative, while the cast of 8
        // bytes gives the top bit its meaning as a sign: eight FF bytes are -1, a single FF is
        // 255.
        return static_cast<std::int64_t>(unsignedAt(at, size));
    }

    std::string_view data_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::size_t count_ = 0;
    std::size_t table_ = 0;
    // Exclusive end of the area where objects may lie; need() and offsetOf() test against it.
    std::size_t objectsEnd_ = 0;
    // Number of further object() calls allowed, shared by the entire recursion.
    std::size_t budget_ = 0;
    // One flag per object index, true for the containers on the current path from the root. An
    // error leaves flags set, which does no harm because the reader is used for one document only.
    std::vector<bool> inProgress_;
};

}  // namespace

// The returned tree is built from copies of strings and data. Empty input goes to the XML reader,
// which refuses it for lacking an opening tag.
PropertyValue readPropertyList(std::string_view bytes) {
    if (bytes.substr(0, 6) == "bplist") {
        // Once "bplist" has matched, a different version is an error rather than a reason to try
        // XML.
        if (bytes.substr(6, 2) != "00")
            corrupt();
        return BinaryReader(bytes).document();
    }
    return XmlReader(bytes).document();
}

}  // namespace zavrino::platform
