/*
 * Converts what `localized` returns to a `QString`, reading its bytes as UTF-8.
 */
#include "platform/qt/LocalizedText.hpp"

#include "foundation/Localized.hpp"

namespace zavrino::platform {

QString localizedText(std::string_view text, std::string_view comment) {
    return QString::fromStdString(localized(text, comment));
}

}  // namespace zavrino::platform
