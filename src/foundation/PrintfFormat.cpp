/*
 * Formats printf-style text from type-erased arguments. walkFormat splits the format into literal
 * pieces and directives, using scanDirective to parse each "%", and formatPrintf supplies the
 * callbacks that append to the result. For each directive with an argument, formatOne picks a
 * formatter by the argument's kind, and that formatter completes the directive's pattern with a
 * length modifier and conversion that match the value really passed. This is why the format's own
 * length modifiers are dropped: snprintf must see a pattern that agrees with the C++ type.
 */
#include "foundation/PrintfFormat.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zavrino::platform {

namespace {

bool isConversion(char c) {
    return std::string_view("diouxXeEfFgGaAcsp@").find(c) != std::string_view::npos;
}
bool isLengthModifier(char c) {
    return std::string_view("hlLqjzt").find(c) != std::string_view::npos;
}
bool isFloatingConversion(char c) {
    return std::string_view("eEfFgGaA").find(c) != std::string_view::npos;
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

/// snprintf of one value with a pattern built from the format, sized to fit.
template <class T>
std::string cformat(const std::string& pattern, T value) {
    // Short results need one snprintf call. Longer ones are measured by the first call and written
    // by a second.
    char small[128];
    int n = std::snprintf(small, sizeof small, pattern.c_str(), value);
    if (n < 0)
        return {};
    if (static_cast<std::size_t>(n) < sizeof small)
        return std::string(small, static_cast<std::size_t>(n));
    // snprintf's count leaves out the terminating NUL but still writes it, so the buffer gets one
    // extra byte that the resize below removes.
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), pattern.c_str(), value);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The conversion letter is not consulted, so a text argument under "%d" is still written as text.
// Width and precision apply: "%.2s" of "abc" gives "ab".
std::string formatText(const FormatDirective& directive, std::string_view text) {
    if (directive.pattern == "%")
        return std::string(text);
    // snprintf needs a terminated string, which a string_view does not promise. The temporary copy
    // lives until the call returns.
    return cformat(directive.pattern + "s", std::string(text).c_str());
}

/// An integer for a text, character or floating conversion, or none for an integer conversion.
template <class T>
std::optional<std::string> formatIntegerOtherwise(const FormatDirective& directive, T value) {
    char c = directive.conversion;
    if (c == 's' || c == '@')
        return formatText(directive, std::to_string(value));
    if (c == 'c')
        return cformat(directive.pattern + 'c', static_cast<int>(value));
    if (isFloatingConversion(c))
        return cformat(directive.pattern + c, static_cast<double>(value));
    // No result tells formatSigned and formatUnsigned that the conversion is theirs to handle.
    return std::nullopt;
}

std::string formatSigned(const FormatDirective& directive, long long value, unsigned char bytes) {
    if (auto other = formatIntegerOtherwise(directive, value))
        return *other;
    char c = directive.conversion;
    if (c == 'd' || c == 'i')
        return cformat(directive.pattern + "ll" + c, value);
    auto bits = static_cast<unsigned long long>(value);
    // Sign extension is cut back to the argument's own width: -1 from a 4-byte int prints as
    // "ffffffff" under "%x", not as sixteen digits. Eight-byte values skip this because shifting
    // by 64 bits is undefined.
    if (bytes < sizeof bits)
        bits &= (1ULL << (8 * bytes)) - 1;
    return cformat(directive.pattern + "ll" + c, bits);
}

std::string formatUnsigned(const FormatDirective& directive, unsigned long long value) {
    if (auto other = formatIntegerOtherwise(directive, value))
        return *other;
    char c = directive.conversion;
    // "d" and "i" become "u", otherwise values above the signed maximum would print as negative.
    return cformat(directive.pattern + "ll" + ((c == 'd' || c == 'i') ? 'u' : c), value);
}

std::string formatFloating(const FormatDirective& directive, double value) {
    char c = directive.conversion;
    if (c == 's' || c == '@')
        return formatText(directive, numberText(value));
    // An integer conversion of a double falls back to "g", so "%d" of 2.5 writes "2.5".
    return cformat(directive.pattern + (isFloatingConversion(c) ? c : 'g'), value);
}

std::string formatOne(const FormatDirective& directive, const FormatArg& arg) {
    bool text = directive.conversion == 's' || directive.conversion == '@';
    // Privacy is decided before the value is looked at, so no later branch can write a hidden or
    // private argument.
    if (arg.kind == FormatArg::Kind::hidden || directive.markedPrivate)
        return "<private>";
    switch (arg.kind) {
        case FormatArg::Kind::boolean:
            // When an annotation sets both styles, YES/NO wins. Only a real boolean also turns
            // into words under "%s"; an integer there writes its digits.
            if (directive.boolYesNo)
                return arg.i ? "YES" : "NO";
            if (directive.boolWords || text)
                return arg.i ? "true" : "false";
            return formatSigned(directive, arg.i, arg.bytes);
        case FormatArg::Kind::signedInt:
            if (directive.boolYesNo)
                return arg.i ? "YES" : "NO";
            if (directive.boolWords)
                return arg.i ? "true" : "false";
            return formatSigned(directive, arg.i, arg.bytes);
        case FormatArg::Kind::unsignedInt:
            if (directive.boolYesNo)
                return arg.u ? "YES" : "NO";
            if (directive.boolWords)
                return arg.u ? "true" : "false";
            return formatUnsigned(directive, arg.u);
        case FormatArg::Kind::floating:
            return formatFloating(directive, arg.d);
        case FormatArg::Kind::text:
            return formatText(directive, arg.s);
        case FormatArg::Kind::hidden:
            break;
    }
    return "<private>";
}

// Splits the annotation at commas and trims spaces, so "bool, private" sets two flags. Words are
// case-sensitive: "bool" and "BOOL" choose different spellings.
void readAnnotation(std::string_view annotation, FormatDirective& directive) {
    while (!annotation.empty()) {
        std::size_t comma = annotation.find(',');
        std::string_view word = annotation.substr(0, comma);
        while (!word.empty() && word.front() == ' ')
            word.remove_prefix(1);
        while (!word.empty() && word.back() == ' ')
            word.remove_suffix(1);
        // "public" and anything else unknown change nothing.
        if (word == "private" || word == "sensitive")
            directive.markedPrivate = true;
        else if (word == "bool")
            directive.boolWords = true;
        else if (word == "BOOL")
            directive.boolYesNo = true;
        if (comma == std::string_view::npos)
            break;
        annotation.remove_prefix(comma + 1);
    }
}

}  // namespace

std::string numberText(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    char buffer[64];
    // Tries growing precision until the text reads back as the same double: 0.25 fails at one
    // digit and succeeds at two. Seventeen significant digits are enough for any finite double, so
    // the loop ends there at the latest.
    for (int precision = 1; precision <= 17; ++precision) {
        auto [end, error] =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
        if (error != std::errc())
            break;
        double back = 0;
        std::from_chars(buffer, end, back);
        if (back == value || precision == 17)
            return std::string(buffer, end);
    }
    return cformat("%.17g", value);
}

std::optional<FormatDirective> scanDirective(std::string_view format, std::size_t at) {
    FormatDirective directive;
    directive.begin = at;
    std::size_t j = at + 1;
    // For "%%" the conversion keeps its default "%" and the pattern stays empty.
    if (j < format.size() && format[j] == '%') {
        directive.end = j + 1;
        return directive;
    }
    // A position: digits followed by "$".
    std::size_t digitsEnd = j;
    // The digits may be a position or a width. Only a following "$" moves j past them, so in "%5d"
    // they are read again below as the width.
    while (digitsEnd < format.size() && isDigit(format[digitsEnd]))
        ++digitsEnd;
    if (digitsEnd > j && digitsEnd < format.size() && format[digitsEnd] == '$') {
        std::size_t position = 0;
        std::from_chars(format.data() + j, format.data() + digitsEnd, position);
        // Positions count from 1. A number too large for size_t also ends up here, because
        // from_chars leaves the value at 0 on overflow.
        if (position == 0)
            return std::nullopt;
        directive.position = position - 1;
        j = digitsEnd + 1;
    }
    if (j < format.size() && format[j] == '{') {
        std::size_t close = format.find('}', j);
        if (close == std::string_view::npos)
            return std::nullopt;
        readAnnotation(format.substr(j + 1, close - j - 1), directive);
        j = close + 1;
    }
    directive.pattern = "%";
    while (j < format.size() && std::string_view("-+ #0").find(format[j]) != std::string_view::npos)
        directive.pattern.push_back(format[j++]);
    while (j < format.size() && isDigit(format[j]))
        directive.pattern.push_back(format[j++]);
    if (j < format.size() && format[j] == '.') {
        directive.pattern.push_back(format[j++]);
        while (j < format.size() && isDigit(format[j]))
            directive.pattern.push_back(format[j++]);
    }
    // Length modifiers are consumed without entering the pattern, since the formatters add "ll"
    // themselves where it is needed.
    while (j < format.size() && isLengthModifier(format[j]))
        ++j;
    // A format that ends early, or a "*" width, is no directive.
    if (j >= format.size() || !isConversion(format[j]))
        return std::nullopt;
    directive.conversion = format[j];
    directive.end = j + 1;
    return directive;
}

void walkFormat(std::string_view format, const std::function<void(std::string_view)>& text,
                const std::function<void(const FormatDirective&, std::size_t)>& directive) {
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < format.size()) {
        std::size_t percent = format.find('%', i);
        // Without a further "%", the length passed to substr is clamped, so the piece is the whole
        // remaining text.
        if (percent != i)
            text(format.substr(i, percent - i));
        if (percent == std::string_view::npos)
            break;
        auto found = scanDirective(format, percent);
        if (!found) {
            // Only the "%" is written as text. Scanning resumes right behind it, so a directive
            // that follows closely is still found.
            text(format.substr(percent, 1));
            i = percent + 1;
            continue;
        }
        i = found->end;
        std::size_t index = 0;
        // A named position does not advance the running index: "%2$s %s" takes arguments 1 and
        // then 0, counted from zero.
        if (found->conversion != '%')
            index = found->position ? *found->position : next++;
        directive(*found, index);
    }
}

std::string formatPrintf(std::string_view format, std::span<const FormatArg> args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    walkFormat(
        format, [&](std::string_view piece) { out.append(piece); },
        [&](const FormatDirective& directive, std::size_t index) {
            // "%%" must be tested first, as it comes with index 0 even when there are no
            // arguments. Surplus arguments are ignored.
            if (directive.conversion == '%')
                out.push_back('%');
            else if (index >= args.size())
                out.append("<missing>");
            else
                out.append(formatOne(directive, args[index]));
        });
    return out;
}

}  // namespace zavrino::platform
