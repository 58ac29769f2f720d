#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/Date.hpp"
#include "runtime/Error.hpp"
#include "runtime/Uuid.hpp"

/// JSON as stored records and the lease use it: compact output, dates as seconds since 2001-01-01 UTC,
/// identifiers as upper-case UUID text, absent optionals left out, null read as absent, and strict
/// types (a number is never read as a Boolean, text never as a number).
namespace zavrino::json {

using Json = nlohmann::json;

/// Why a document could not be decoded. The description is the platform decoder's own text.
class DecodingError : public Error {
  public:
    enum class Kind { dataCorrupted, keyNotFound, valueNotFound, typeMismatch };
    DecodingError(Kind kind, std::string key);

    Kind kind() const { return kind_; }
    /// The key involved, empty for the document itself.
    const std::string& key() const { return key_; }

  private:
    Kind kind_;
    std::string key_;
};

/// Parses a whole document; anything that is not JSON is `dataCorrupted`, also a document followed by
/// anything but whitespace (a NUL byte included).
Json parse(std::string_view text);
/// Parses a document that must be an object.
Json parseObject(std::string_view text);
/// Compact text, no spaces, keys in the order the object holds them.
std::string compact(const Json& value);

Json encodeDate(Date date);

/// Typed field readers of an object. `require…` fails with keyNotFound when the key is absent and
/// valueNotFound when it is null; `optional…` answers none for both. A value of another type is
/// typeMismatch in both.
std::string requireString(const Json& object, std::string_view key);
std::optional<std::string> optionalString(const Json& object, std::string_view key);
bool requireBool(const Json& object, std::string_view key);
std::optional<bool> optionalBool(const Json& object, std::string_view key);
/// Whole numbers; a floating value with no fraction is accepted, any other is typeMismatch.
std::int64_t requireInt(const Json& object, std::string_view key);
std::optional<std::int64_t> optionalInt(const Json& object, std::string_view key);
/// Any number.
double requireDouble(const Json& object, std::string_view key);
std::optional<double> optionalDouble(const Json& object, std::string_view key);
Date requireDate(const Json& object, std::string_view key);
std::optional<Date> optionalDate(const Json& object, std::string_view key);
/// UUID text in either case; other text is dataCorrupted.
Uuid requireUuid(const Json& object, std::string_view key);
std::optional<Uuid> optionalUuid(const Json& object, std::string_view key);
const Json& requireArray(const Json& object, std::string_view key);
const Json& requireObject(const Json& object, std::string_view key);

/// The value's own readers, for array elements.
std::string asString(const Json& value, std::string_view key = {});
std::int64_t asInt(const Json& value, std::string_view key = {});
double asDouble(const Json& value, std::string_view key = {});

}  // namespace zavrino::json
