#pragma once

#include <string_view>

#include <QString>

#include "foundation/Localized.hpp"

namespace zavrino {

/// The localized text of `english` (a localization key), for a widget.
inline QString settingsText(std::string_view english) {
    return QString::fromStdString(localized(english));
}

}  // namespace zavrino
