#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zavrino {

/// Which pair of images the status-bar item draws; stored by its case name.
class MenuBarIconStyle {
  public:
    enum Value { owl, coffee, pill };

    constexpr MenuBarIconStyle(Value value) : value_(value) {}

    /// The style whose name is exactly `text` (case-sensitive), or none.
    static std::optional<MenuBarIconStyle> fromString(std::string_view text);
    static const std::array<MenuBarIconStyle, 3>& allCases();

    constexpr Value value() const { return value_; }
    /// The case name: "owl", "coffee" or "pill"; also the identifier and the stored form.
    std::string_view toString() const;
    std::string_view id() const { return toString(); }

    /// The localized title for the style picker.
    std::string styleTitle() const;
    /// The name of the image the status-bar item draws for this style.
    std::string_view iconResource(bool active) const;

    friend constexpr bool operator==(MenuBarIconStyle, MenuBarIconStyle) = default;

  private:
    Value value_;
};

}  // namespace zavrino

template <>
struct std::hash<zavrino::MenuBarIconStyle> {
    std::size_t operator()(zavrino::MenuBarIconStyle s) const noexcept {
        return std::hash<std::string_view>()(s.toString());
    }
};
