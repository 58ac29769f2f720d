#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace zavrino {

/// An enumeration that is stored and logged by its case names. `Cases` declares the plain enumeration
/// `Value`, numbered in declaration order, and `kNames`, the case names in that order; its cases are
/// reachable through the named type (`HelperRegistrationPhase::verifying`). A plain value type.
template <class Cases>
class NamedCases : public Cases {
  public:
    using Value = typename Cases::Value;

    constexpr NamedCases(Value value) : value_(value) {}

    /// The case named exactly `text`, or none.
    static std::optional<NamedCases> fromString(std::string_view text) {
        for (std::size_t index = 0; index < Cases::kNames.size(); ++index) {
            if (Cases::kNames[index] == text)
                return NamedCases(static_cast<Value>(index));
        }
        return std::nullopt;
    }

    constexpr Value value() const { return value_; }
    constexpr std::string_view toString() const { return Cases::kNames[static_cast<std::size_t>(value_)]; }

    friend constexpr bool operator==(NamedCases a, NamedCases b) { return a.value_ == b.value_; }

  private:
    Value value_;
};

}  // namespace zavrino

template <class Cases>
struct std::hash<zavrino::NamedCases<Cases>> {
    std::size_t operator()(zavrino::NamedCases<Cases> value) const noexcept {
        return std::hash<int>()(static_cast<int>(value.value()));
    }
};
