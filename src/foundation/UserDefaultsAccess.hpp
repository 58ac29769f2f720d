#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/PropertyValue.hpp"

namespace zavrino::platform {

/// The part of the user's defaults that a record store needs: read a key as any value, as a Boolean, as
/// text or as data, write and remove it. `UserDefaults` implements it with its reading rules; a test may
/// stand in its own, for example one whose writes do not read back.
class UserDefaultsAccess {
  public:
    virtual ~UserDefaultsAccess() = default;

    virtual std::optional<PropertyValue> objectForKey(std::string_view key) const = 0;
    virtual bool boolForKey(std::string_view key) const = 0;
    virtual std::optional<std::string> stringForKey(std::string_view key) const = 0;
    virtual std::optional<PropertyData> dataForKey(std::string_view key) const = 0;
    virtual void set(PropertyValue value, std::string_view key) = 0;
    virtual void removeObject(std::string_view key) = 0;
};

}  // namespace zavrino::platform
