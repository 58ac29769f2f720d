#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace zavrino::platform {

/// One argument of a printf-style format after type erasure. The argument's own type decides how it is
/// converted, so "%d" of a 64-bit value or "%s" of a number is fine.
struct FormatArg {
    enum class Kind { boolean, signedInt, unsignedInt, floating, text, hidden };
    Kind kind = Kind::text;
    long long i = 0;
    unsigned long long u = 0;
    double d = 0;
    std::string_view s;
    /// Width of a signed integer in bytes: "%x" of a negative 32-bit value shows 32 bits.
    unsigned char bytes = sizeof(long long);
};

template <class T>
FormatArg makeFormatArg(const T& v) {
    using U = std::decay_t<T>;
    FormatArg arg;
    if constexpr (std::is_same_v<U, bool>) {
        arg.kind = FormatArg::Kind::boolean;
        arg.i = v ? 1 : 0;
    } else if constexpr ((std::is_integral_v<U> && std::is_signed_v<U>) || std::is_enum_v<U>) {
        arg.kind = FormatArg::Kind::signedInt;
        arg.i = static_cast<long long>(v);
        arg.bytes = static_cast<unsigned char>(sizeof(U));
    } else if constexpr (std::is_integral_v<U>) {
        arg.kind = FormatArg::Kind::unsignedInt;
        arg.u = static_cast<unsigned long long>(v);
    } else if constexpr (std::is_floating_point_v<U>) {
        arg.kind = FormatArg::Kind::floating;
        arg.d = static_cast<double>(v);
    } else if constexpr (std::is_convertible_v<const U&, const char*>) {
        const char* text = v;
        arg.s = text != nullptr ? std::string_view(text) : std::string_view("(null)");
    } else {
        arg.s = std::string_view(v);
    }
    return arg;
}

/// One "%…" directive of a format: "%%", or an optional position ("2$"), an optional annotation in
/// braces ("{public}", "{private}", "{bool,public}", …), flags, width, precision, a length modifier
/// (ignored: the argument's type decides) and the conversion ("d", "s", "@", "f", …).
struct FormatDirective {
    std::size_t begin = 0;  ///< index of the "%"
    std::size_t end = 0;    ///< one past the conversion character
    char conversion = '%';
    /// Zero-based argument index when the directive names one ("%2$s" → 1).
    std::optional<std::size_t> position;
    /// "%", flags, width and precision, ready for snprintf once the conversion is appended.
    std::string pattern;
    bool markedPrivate = false;
    /// "{bool}" writes true/false, "{BOOL}" YES/NO.
    bool boolWords = false;
    bool boolYesNo = false;
};

/// A double as the shortest "%g"-style text that reads back as the same double ("0.1", "2", "1e+21"),
/// independent of the locale: the way a number is shown as text.
std::string numberText(double value);

/// The directive starting at `format[at]` (which is "%"), or none when what follows is no directive (it is
/// then written as it stands).
std::optional<FormatDirective> scanDirective(std::string_view format, std::size_t at);

/// Walks `format` from the start: literal pieces (a "%" that starts no directive among them) go to `text`,
/// each directive goes to `directive` with the index of the argument it takes ("%%" takes none).
void walkFormat(std::string_view format, const std::function<void(std::string_view)>& text,
                const std::function<void(const FormatDirective&, std::size_t)>& directive);

/// Formats `format` printf-style. Directives take the arguments in order unless they name a position; a
/// directive without an argument writes "<missing>"; a hidden argument, or one whose directive says
/// "{private}", writes "<private>".
std::string formatPrintf(std::string_view format, std::span<const FormatArg> args);

}  // namespace zavrino::platform
