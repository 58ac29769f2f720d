#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/PropertyValue.hpp"

namespace zavrino::platform {

/// A bundle's information property list ("Contents/Info.plist").
class BundleInfo {
  public:
    BundleInfo() = default;
    explicit BundleInfo(PropertyDictionary values) : values_(std::move(values)) {}

    /// Reads "<bundle>/Contents/Info.plist". A bundle without a readable list, or whose list is not a
    /// dictionary, has an empty one.
    static BundleInfo read(const std::filesystem::path& bundle);
    /// The bundle of the running program, whose executable lies in "<bundle>/Contents/MacOS/".
    static std::filesystem::path mainBundlePath();

    const PropertyDictionary& values() const { return values_; }
    /// The text under `key`, or none when it is absent or not text.
    std::optional<std::string> string(std::string_view key) const;

  private:
    PropertyDictionary values_;
};

}  // namespace zavrino::platform
