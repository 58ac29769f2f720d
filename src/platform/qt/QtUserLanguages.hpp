#pragma once

#include <string>
#include <vector>

namespace zavrino::platform {

/// The person's languages from the desktop's locale settings, best first ("zh-Hant-TW", "en-US"…).
std::vector<std::string> qtUserLanguages();

}  // namespace zavrino::platform
