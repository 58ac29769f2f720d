#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "foundation/Logger.hpp"
#include "foundation/Paths.hpp"
#include "foundation/UserDefaults.hpp"

namespace zavrino {

/// The key in the application's defaults that records that the import from the former sandbox
/// container is done (integer 1).
inline constexpr std::string_view kSandboxPreferencesMigrationVersionKey =
    "ZavrinoSandboxPreferencesMigrationVersion";

/// The settings the import copies: the eleven preferences, the stored combination of the global shortcut
/// `toggleZavrino`, the application's language list and locale, and the software-update framework's nine
/// settings. Built once on first use.
const std::set<std::string, std::less<>>& sandboxPreferenceKeys();

/// Where earlier builds kept their settings: the preferences file inside the application's sandbox
/// container in the user's home folder.
std::filesystem::path sandboxPreferencesFile(const platform::Paths& paths);

/// Copies the settings of `sandboxPreferenceKeys` from the property list at `legacyFile` into the
/// persistent domain `domain`, leaving every key already set there alone, and marks the import done.
/// Does nothing once it is done. A missing legacy file counts as empty. Throws FoundationError when the
/// file cannot be read or is not a property list with a dictionary at its root; nothing is written then.
void mergeSandboxPreferences(const std::filesystem::path& legacyFile, platform::UserDefaults& defaults,
                             std::string_view domain);

/// The launch-time import into the application's domain. Never throws: a failure is logged, and the
/// import is tried again at the next launch.
void importSandboxPreferences(const platform::Paths& paths, platform::UserDefaults& defaults,
                              const platform::Logger& logger = platform::Logger("com.quillmarsh.zavrino",
                                                                                "PreferencesMigration"));

}  // namespace zavrino
