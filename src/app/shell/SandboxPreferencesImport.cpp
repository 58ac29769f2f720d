/*
 * Carries a fixed list of settings from a property list in the old container into the
 * application's defaults domain. importSandboxPreferences finds the file and runs
 * mergeSandboxPreferences, which builds the complete result in memory and hands it over in one
 * call at the end. A version marker stored in the same domain ends later runs early. Errors thrown
 * by the merge are logged by the outer function.
 */
#include "app/shell/SandboxPreferencesImport.hpp"

#include <exception>

#include "foundation/FoundationError.hpp"
#include "foundation/PropertyListReader.hpp"
#include "platform/GlobalShortcutStorage.hpp"
#include "platform/SoftwareUpdateController.hpp"

namespace zavrino {

namespace {

constexpr std::string_view kApplicationIdentifier = "com.quillmarsh.zavrino";

}  // namespace

const std::set<std::string, std::less<>>& sandboxPreferenceKeys() {
    static const std::set<std::string, std::less<>> keys = [] {
        std::set<std::string, std::less<>> set = {
            "activateAtLaunch",    "activateOnLeftClick",   "defaultDuration",       "menuBarIconStyle",
            "dimIconWhenInactive", "allowDisplaySleep",     "deactivateOnBattery",   "stopOnLowBattery",
            "batteryThreshold",    "stopOnThermalPressure", "notifyOnAutomaticStop", "AppleLanguages",
            "AppleLocale",
        };
        set.insert(platform::globalShortcutDefaultsKey("toggleZavrino"));
        for (auto key : platform::SoftwareUpdateController::kDefaultsKeys)
            set.insert(std::string(key));
        return set;
    }();
    return keys;
}

std::filesystem::path sandboxPreferencesFile(const platform::Paths& paths) {
    const std::string identifier(kApplicationIdentifier);
    return paths.home() / "Library" / "Containers" / identifier / "Data" / "Library" / "Preferences" /
           (identifier + ".plist");
}

void mergeSandboxPreferences(const std::filesystem::path& legacyFile, platform::UserDefaults& defaults,
                             std::string_view domain) {
    using platform::FoundationError;
    // Starts from everything the domain already holds, so keys outside the import list are handed
    // back unchanged.
    platform::PropertyDictionary target =
        defaults.persistentDomain(domain).value_or(platform::PropertyDictionary{});
    // Only the integer 1 counts as done. A marker of another type or value lets the merge run
    // again and is overwritten below.
    if (auto guard = target.find(kSandboxPreferencesMigrationVersionKey); guard != target.end()) {
        const std::int64_t* version = guard->second.asInteger();
        if (version != nullptr && *version == 1)
            return;
    }

    platform::PropertyDictionary legacy;
    std::string bytes;
    bool present = true;
    try {
        bytes = platform::readContentsOfFile(legacyFile);
    } catch (const FoundationError& error) {
        // Only a missing file is tolerated: the merge goes on with no legacy values and still sets
        // the marker. Any other read error leaves before the marker is set, so a later call tries
        // again.
        if (error.code() != FoundationError::Code::fileReadNoSuchFile)
            throw;
        present = false;
    }
    if (present) {
        platform::PropertyValue root = platform::readPropertyList(bytes);
        const platform::PropertyDictionary* dictionary = root.asDictionary();
        if (dictionary == nullptr)
            throw FoundationError(FoundationError::Code::propertyListReadCorrupt);
        legacy = *dictionary;
    }

    for (const auto& key : sandboxPreferenceKeys()) {
        // A current value wins: if the domain has batteryThreshold 30 and the old file 20, 30
        // stays. A key found in neither place stays unset.
        if (target.contains(key))
            continue;
        if (auto found = legacy.find(key); found != legacy.end())
            target.emplace(key, found->second);
    }
    // Marker and settings go out in the same dictionary, so the marker is not handed over without
    // the values it vouches for.
    target.insert_or_assign(std::string(kSandboxPreferencesMigrationVersionKey), platform::PropertyValue(1));
    defaults.setPersistentDomain(std::move(target), domain);
}

void importSandboxPreferences(const platform::Paths& paths, platform::UserDefaults& defaults,
                              const platform::Logger& logger) {
    try {
        mergeSandboxPreferences(sandboxPreferencesFile(paths), defaults, kApplicationIdentifier);
    } catch (const Error& error) {
        logger.error("Sandbox preferences import failed; will retry: %s", error.description());
    } catch (const std::exception& error) {
        logger.error("Sandbox preferences import failed; will retry: %s", error.what());
    }
}

}  // namespace zavrino
