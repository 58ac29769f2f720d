/*
 * Parses JSON text and reads typed fields from it, reporting bad input as a DecodingError with a
 * kind and a key. A require function goes through `required`, which insists on a value that is
 * present and not null; an optional one goes through `field`, which treats both cases as no value.
 * Either way, the same converter (asString, asInt and so on) then checks the type. Dates are
 * stored as plain numbers of reference seconds.
 */
#include "foundation/Json.hpp"

#include <cmath>
#include <limits>

namespace zavrino::json {

namespace {

// The text names neither kind nor key; a caller that needs them reads them from the error.
std::string describe(DecodingError::Kind kind) {
    switch (kind) {
        case DecodingError::Kind::keyNotFound:
        case DecodingError::Kind::valueNotFound:
            return "The data couldn\u2019t be read because it is missing.";
        case DecodingError::Kind::dataCorrupted:
        case DecodingError::Kind::typeMismatch:
            return "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
    }
    return "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
}

// The pointer leads into `object` and holds only while that lives unchanged.
const Json* field(const Json& object, std::string_view key) {
    if (!object.is_object())
        throw DecodingError(DecodingError::Kind::typeMismatch, std::string(key));
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// Tells a missing key (keyNotFound) from an explicit null (valueNotFound), a difference `field`
// does not make.
const Json& required(const Json& object, std::string_view key) {
    if (!object.is_object())
        throw DecodingError(DecodingError::Kind::typeMismatch, std::string(key));
    auto it = object.find(key);
    if (it == object.end())
        throw DecodingError(DecodingError::Kind::keyNotFound, std::string(key));
    if (it->is_null())
        throw DecodingError(DecodingError::Kind::valueNotFound, std::string(key));
    return *it;
}

[[noreturn]] void mismatch(std::string_view key) {
    throw DecodingError(DecodingError::Kind::typeMismatch, std::string(key));
}

bool asBool(const Json& value, std::string_view key) {
    if (!value.is_boolean())
        mismatch(key);
    return value.get<bool>();
}

Uuid asUuid(const Json& value, std::string_view key) {
    auto id = Uuid::parse(asString(value, key));
    // A value that is no string has already failed in asString as typeMismatch; a string that is
    // no UUID is dataCorrupted.
    if (!id)
        throw DecodingError(DecodingError::Kind::dataCorrupted, std::string(key));
    return *id;
}

// Only a missing or null value gives none. A value of the wrong type still throws: for {"n": "5"},
// optionalInt of "n" is a typeMismatch, not an empty result.
template <class T, class Read>
std::optional<T> optionalOf(const Json& object, std::string_view key, Read read) {
    const Json* value = field(object, key);
    if (value == nullptr)
        return std::nullopt;
    return read(*value, key);
}

}  // namespace

DecodingError::DecodingError(Kind kind, std::string key)
    : Error(describe(kind)), kind_(kind), key_(std::move(key)) {}

Json parse(std::string_view text) {
    // The parser takes a NUL byte for the end of its input, so a document followed by a NUL and then
    // anything at all would read as complete. JSON has no place for a raw NUL anywhere.
    if (text.find('\0') != std::string_view::npos)
        throw DecodingError(DecodingError::Kind::dataCorrupted, "");
    // The last argument turns the parser's exceptions off; bad text yields a discarded value
    // instead, so that callers meet only DecodingError.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded())
        throw DecodingError(DecodingError::Kind::dataCorrupted, "");
    return value;
}

Json parseObject(std::string_view text) {
    Json value = parse(text);
    if (!value.is_object())
        throw DecodingError(DecodingError::Kind::typeMismatch, "");
    return value;
}

std::string compact(const Json& value) {
    // An indent of -1 puts everything on one line. Invalid UTF-8 in a string becomes the
    // replacement character, where the default handler would throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json encodeDate(Date date) {
    // requireDate and optionalDate read the same number back through fromReferenceSeconds.
    return date.referenceSeconds();
}

std::string asString(const Json& value, std::string_view key) {
    if (!value.is_string())
        mismatch(key);
    return value.get<std::string>();
}

std::int64_t asInt(const Json& value, std::string_view key) {
    if (value.is_number_integer()) {
        // is_number_integer is true for unsigned values too. 9223372036854775808, one above the
        // int64 maximum, would turn negative in the conversion, so it is refused.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            mismatch(key);
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // Accepts a float that holds a whole number: 5.0 gives 5, 5.5 is a mismatch. The limits
        // lie just inside the int64 range (about 9.223e18), because casting a double outside it is
        // undefined.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
            return static_cast<std::int64_t>(d);
        }
    }
    mismatch(key);
}

// Integers pass as well, so 3 reads as 3.0; this also lets dates be written without a fraction.
double asDouble(const Json& value, std::string_view key) {
    if (!value.is_number())
        mismatch(key);
    return value.get<double>();
}

std::string requireString(const Json& object, std::string_view key) {
    return asString(required(object, key), key);
}
std::optional<std::string> optionalString(const Json& object, std::string_view key) {
    return optionalOf<std::string>(object, key, asString);
}
bool requireBool(const Json& object, std::string_view key) {
    return asBool(required(object, key), key);
}
std::optional<bool> optionalBool(const Json& object, std::string_view key) {
    return optionalOf<bool>(object, key, asBool);
}
std::int64_t requireInt(const Json& object, std::string_view key) {
    return asInt(required(object, key), key);
}
std::optional<std::int64_t> optionalInt(const Json& object, std::string_view key) {
    return optionalOf<std::int64_t>(object, key, asInt);
}
double requireDouble(const Json& object, std::string_view key) {
    return asDouble(required(object, key), key);
}
std::optional<double> optionalDouble(const Json& object, std::string_view key) {
    return optionalOf<double>(object, key, asDouble);
}
Date requireDate(const Json& object, std::string_view key) {
    return Date::fromReferenceSeconds(requireDouble(object, key));
}
std::optional<Date> optionalDate(const Json& object, std::string_view key) {
    auto seconds = optionalDouble(object, key);
    if (!seconds)
        return std::nullopt;
    return Date::fromReferenceSeconds(*seconds);
}
Uuid requireUuid(const Json& object, std::string_view key) {
    return asUuid(required(object, key), key);
}
std::optional<Uuid> optionalUuid(const Json& object, std::string_view key) {
    return optionalOf<Uuid>(object, key, asUuid);
}
// Returns a reference into `object`, not a copy, so `object` must outlive its use; requireObject
// does the same.
const Json& requireArray(const Json& object, std::string_view key) {
    const Json& value = required(object, key);
    if (!value.is_array())
        mismatch(key);
    return value;
}
const Json& requireObject(const Json& object, std::string_view key) {
    const Json& value = required(object, key);
    if (!value.is_object())
        mismatch(key);
    return value;
}

}  // namespace zavrino::json
