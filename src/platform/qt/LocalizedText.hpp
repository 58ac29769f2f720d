#pragma once

#include <QString>

#include <string_view>

namespace zavrino::platform {

/// `zavrino::localized` as a Qt string, for the texts widgets show.
QString localizedText(std::string_view text, std::string_view comment = {});

}  // namespace zavrino::platform
