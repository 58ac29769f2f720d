/*
 * Turns a domain's dictionary into JSON text and back. Encoding walks the values recursively and
 * wraps what plain JSON cannot express in an object with one member whose key starts with "$";
 * decoding recognises that shape and unwraps it. The decoder counts its nesting and throws at the
 * first thing it cannot accept, which the entry point turns into none, so a caller gets the whole
 * domain or nothing, never a part of it.
 */
#include "foundation/UserDefaultsCoding.hpp"

#include <cmath>
#include <limits>

#include "foundation/Base64.hpp"
#include "foundation/Json.hpp"

namespace zavrino::platform::userdefaults {

namespace {

using json::Json;

// Written and compared through the same constants. Were one renamed, values in existing files
// would no longer match it and would come back as ordinary dictionaries.
constexpr std::string_view kData = "$data";
constexpr std::string_view kDate = "$date";
constexpr std::string_view kReal = "$real";
constexpr std::string_view kDictionary = "$dictionary";

Json encode(const PropertyValue& value);

// Writes the members without looking at whether the keys resemble a tag; `encode` decides that for
// nested dictionaries. The domain itself comes straight here, so it is never wrapped, and
// `decodeDomain` likewise reads the top level without looking for a tag.
Json encodeDictionary(const PropertyDictionary& dictionary) {
    Json object = Json::object();
    for (const auto& [key, value] : dictionary)
        object[key] = encode(value);
    return object;
}

Json tagged(std::string_view tag, Json value) {
    Json object = Json::object();
    object[std::string(tag)] = std::move(value);
    return object;
}

Json encode(const PropertyValue& value) {
    switch (value.kind()) {
        case PropertyValue::Kind::boolean:
            return *value.asBool();
        case PropertyValue::Kind::integer:
            return *value.asInteger();
        case PropertyValue::Kind::real: {
            double d = *value.asReal();
            // JSON has no number for these: the library would write null, which `decode` refuses,
            // and one such value would make the whole domain unreadable.
            if (std::isnan(d))
                return tagged(kReal, "nan");
            if (std::isinf(d))
                return tagged(kReal, d > 0 ? "inf" : "-inf");
            return d;
        }
        case PropertyValue::Kind::string:
            return *value.asString();
        case PropertyValue::Kind::data:
            return tagged(kData, base64Encode(*value.asData()));
        case PropertyValue::Kind::date:
            return tagged(kDate, value.asDate()->referenceSeconds());
        case PropertyValue::Kind::array: {
            Json array = Json::array();
            for (const auto& element : *value.asArray())
                array.push_back(encode(element));
            return array;
        }
        case PropertyValue::Kind::dictionary: {
            const auto& dictionary = *value.asDictionary();
            Json object = encodeDictionary(dictionary);
            // A user's {"$date": 5} is written as {"$dictionary": {"$date": 5}}, or it would come
            // back as a date. With two or more keys no wrapper is needed, since `decode` looks for
            // a tag only in objects of one member.
            if (dictionary.size() == 1 && dictionary.begin()->first.starts_with('$'))
                return tagged(kDictionary, std::move(object));
            return object;
        }
    }
    return nullptr;
}

/// Thrown inside decoding only; decodeDomain turns it into none.
struct Malformed {};

/// Deeper nesting than any real preference is refused rather than recursed into.
constexpr int kMaxDepth = 256;

PropertyValue decode(const Json& value, int depth);

// Members are one level deeper than their dictionary: the domain is read at depth 0, its values at
// 1.
PropertyDictionary decodeDictionary(const Json& object, int depth) {
    PropertyDictionary dictionary;
    for (const auto& [key, member] : object.items())
        dictionary.emplace(key, decode(member, depth + 1));
    return dictionary;
}

// `inner` is the tag's value and `whole` the object around it, needed when the key turns out to be
// no known tag.
PropertyValue decodeTagged(std::string_view tag, const Json& inner, const Json& whole, int depth) {
    if (tag == kData) {
        if (!inner.is_string())
            throw Malformed{};
        auto bytes = base64Decode(inner.get_ref<const std::string&>());
        if (!bytes)
            throw Malformed{};
        return PropertyValue(std::move(*bytes));
    }
    if (tag == kDate) {
        if (!inner.is_number())
            throw Malformed{};
        return PropertyValue(Date::fromReferenceSeconds(inner.get<double>()));
    }
    if (tag == kReal) {
        if (!inner.is_string())
            throw Malformed{};
        const auto& text = inner.get_ref<const std::string&>();
        if (text == "nan")
            return PropertyValue(std::numeric_limits<double>::quiet_NaN());
        if (text == "inf")
            return PropertyValue(std::numeric_limits<double>::infinity());
        if (text == "-inf")
            return PropertyValue(-std::numeric_limits<double>::infinity());
        throw Malformed{};
    }
    if (tag == kDictionary) {
        if (!inner.is_object())
            throw Malformed{};
        // Read as a plain dictionary, not through `decode`, so a key inside that looks like a tag
        // stays a key: {"$dictionary": {"$date": 5}} gives a dictionary holding 5 under "$date".
        // The wrapper adds no depth of its own.
        return PropertyValue(decodeDictionary(inner, depth));
    }
    // Not one of ours: an ordinary dictionary someone wrote by hand.
    return PropertyValue(decodeDictionary(whole, depth));
}

PropertyValue decode(const Json& value, int depth) {
    if (depth > kMaxDepth)
        throw Malformed{};
    switch (value.type()) {
        case Json::value_t::boolean:
            return PropertyValue(value.get<bool>());
        case Json::value_t::number_integer:
            return PropertyValue(value.get<std::int64_t>());
        // The parser gives every non-negative integer this type, so a plain 5 arrives here and
        // becomes a signed integer again. Only values above the signed maximum, from
        // 9223372036854775808 on, become doubles, which may round them.
        case Json::value_t::number_unsigned: {
            auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return PropertyValue(static_cast<double>(u));
            return PropertyValue(static_cast<std::int64_t>(u));
        }
        case Json::value_t::number_float:
            return PropertyValue(value.get<double>());
        case Json::value_t::string:
            return PropertyValue(value.get<std::string>());
        case Json::value_t::array: {
            PropertyArray array;
            array.reserve(value.size());
            for (const auto& element : value)
                array.push_back(decode(element, depth + 1));
            return PropertyValue(std::move(array));
        }
        case Json::value_t::object:
            if (value.size() == 1 && value.begin().key().starts_with('$'))
                return decodeTagged(value.begin().key(), value.begin().value(), value, depth);
            return PropertyValue(decodeDictionary(value, depth));
        default:
            // null, binary, discarded: nothing a property list can hold.
            throw Malformed{};
    }
}

}  // namespace

std::string encodeDomain(const PropertyDictionary& domain) {
    // Text that is not valid UTF-8 gets replacement characters; the default handler would throw
    // and nothing could be written.
    return encodeDictionary(domain).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<PropertyDictionary> decodeDomain(std::string_view text) {
    try {
        return decodeDictionary(json::parseObject(text), 0);
    } catch (const json::DecodingError&) {
        return std::nullopt;
    } catch (const Malformed&) {
        return std::nullopt;
    }
}

}  // namespace zavrino::platform::userdefaults
