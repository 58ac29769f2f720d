#pragma once

#include <string>
#include <vector>

#include "foundation/BundleInfo.hpp"

namespace zavrino::platform {

/// The localizations of `bundle` to use for a person whose languages are `userLanguages` (best
/// first, such as "zh-Hant-TW", "en-US", "en"), best first. The bundle's localizations are its
/// "CFBundleLocalizations", else its "CFBundleDevelopmentRegion", else "en". The first user language
/// that one of them serves decides: the localization equal to it (ignoring case, "_" read as "-"),
/// else the longest one it begins with ("zh-Hant" serves "zh-Hant-TW", "en" serves "en-GB"). When
/// none serves any, the development region is used.
std::vector<std::string> preferredLocalizations(const BundleInfo& bundle,
                                                const std::vector<std::string>& userLanguages);

}  // namespace zavrino::platform
