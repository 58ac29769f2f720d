#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "runtime/Error.hpp"

namespace zavrino {

/// Why the system-wide sleep setting could not be read. Every case is described as
/// "readingUnavailable", the reason code the daemon replies with.
class SleepSettingReadError : public Error {
  public:
    enum class Kind {
        /// The power-management root domain is not there.
        rootDomainUnavailable,
        /// The root domain has no "SleepDisabled" property.
        propertyUnavailable,
        /// The property is not a Boolean.
        invalidPropertyType,
    };

    explicit SleepSettingReadError(Kind kind);

    Kind kind() const { return kind_; }
    /// The case name, as log lines show it.
    std::string_view caseName() const { return toString(kind_); }
    static std::string_view toString(Kind kind);

    bool operator==(const SleepSettingReadError& other) const { return kind_ == other.kind_; }

  private:
    Kind kind_;
};

}  // namespace zavrino

template <>
struct std::hash<zavrino::SleepSettingReadError> {
    std::size_t operator()(const zavrino::SleepSettingReadError& error) const noexcept {
        return std::hash<int>()(static_cast<int>(error.kind()));
    }
};
