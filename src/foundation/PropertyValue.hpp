#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/Date.hpp"

namespace zavrino::platform {

class PropertyValue;

/// Raw bytes of a property list's data value.
using PropertyData = std::vector<std::uint8_t>;
using PropertyArray = std::vector<PropertyValue>;
/// Keys are kept sorted, so a dictionary written out twice gives the same text.
using PropertyDictionary = std::map<std::string, PropertyValue, std::less<>>;

/// One value of a property list: a Boolean, a 64-bit signed integer, a double, UTF-8 text, data, a date,
/// an array or a dictionary with text keys. Integers and doubles are different kinds: 3 and 3.0 are not
/// equal. A plain value type; copies are deep.
class PropertyValue {
  public:
    enum class Kind { boolean, integer, real, string, data, date, array, dictionary };

    PropertyValue(bool value) : storage_(value) {}
    /// Any integer type is stored as a 64-bit signed integer (unsigned values above its range wrap).
    template <std::integral T>
    requires(!std::same_as<T, bool>) PropertyValue(T value) : storage_(static_cast<std::int64_t>(value)) {}
    PropertyValue(double value) : storage_(value) {}
    PropertyValue(std::string value) : storage_(std::move(value)) {}
    PropertyValue(std::string_view value) : storage_(std::string(value)) {}
    PropertyValue(const char* value) : storage_(std::string(value)) {}
    PropertyValue(std::nullptr_t) = delete;
    PropertyValue(PropertyData value) : storage_(std::move(value)) {}
    PropertyValue(Date value) : storage_(value) {}
    PropertyValue(PropertyArray value) : storage_(std::move(value)) {}
    PropertyValue(PropertyDictionary value) : storage_(std::move(value)) {}

    Kind kind() const { return static_cast<Kind>(storage_.index()); }

    /// The value when it is of that kind, otherwise null. The pointer lives as long as this value
    /// is not changed.
    const bool* asBool() const { return std::get_if<bool>(&storage_); }
    const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&storage_); }
    const double* asReal() const { return std::get_if<double>(&storage_); }
    const std::string* asString() const { return std::get_if<std::string>(&storage_); }
    const PropertyData* asData() const { return std::get_if<PropertyData>(&storage_); }
    const Date* asDate() const { return std::get_if<Date>(&storage_); }
    const PropertyArray* asArray() const { return std::get_if<PropertyArray>(&storage_); }
    const PropertyDictionary* asDictionary() const { return std::get_if<PropertyDictionary>(&storage_); }

    bool operator==(const PropertyValue&) const = default;

  private:
    // The order matches Kind.
    std::variant<bool, std::int64_t, double, std::string, PropertyData, Date, PropertyArray,
                 PropertyDictionary>
        storage_;
};

std::string_view toString(PropertyValue::Kind kind);

}  // namespace zavrino::platform
