/*
 * Works out where files lie under one of two layouts, chosen by whether a root is set. With a
 * root, machine paths are moved below it and the application's folders follow the Library layout;
 * without one, machine paths stay as given and the XDG folders are used. The choice is fixed at
 * construction, and the path methods only compose names without touching the disk.
 */
#include "foundation/Paths.hpp"

#include <cstdlib>
#include <string>

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

/// The application's folder in each XDG base directory.
constexpr const char* kXdgFolder = "zavrino";

fs::path defaultConfigHome(const fs::path& home) {
    return home / ".config";
}

fs::path defaultDataHome(const fs::path& home) {
    return home / ".local" / "share";
}

// The suffix is appended as text, so dots within a domain survive: "a.b" becomes "a.b.json".
fs::path domainFileName(std::string_view domain) {
    return std::string(domain) + ".json";
}

}  // namespace

// The XDG defaults are derived from the member home_, since the parameter has already been moved
// from. This needs home_ to stay declared before them.
Paths::Paths(std::optional<fs::path> root, fs::path home)
    : root_(std::move(root)),
      home_(std::move(home)),
      configHome_(defaultConfigHome(home_)),
      dataHome_(defaultDataHome(home_)) {}

// Leaves root_ empty, which is what marks the real system in the other methods.
Paths::Paths(fs::path home, fs::path configHome, fs::path dataHome)
    : home_(std::move(home)), configHome_(std::move(configHome)), dataHome_(std::move(dataHome)) {}

Paths Paths::fromEnvironment() {
    const char* root = std::getenv("ZAVRINO_PLATFORM_ROOT");
    // An empty value counts as unset. A root ends the lookup here, before HOME is read.
    if (root != nullptr && *root != '\0')
        return simulated(root);
    const char* homeVariable = std::getenv("HOME");
    const fs::path home =
        homeVariable != nullptr && *homeVariable != '\0' ? fs::path(homeVariable) : fs::path("/");
    return Paths(home, baseDirectory(std::getenv("XDG_CONFIG_HOME"), defaultConfigHome(home)),
                 baseDirectory(std::getenv("XDG_DATA_HOME"), defaultDataHome(home)));
}

Paths Paths::simulated(const fs::path& root) {
    return Paths(root, root / "home");
}

fs::path Paths::baseDirectory(const char* value, const fs::path& fallback) {
    if (value == nullptr)
        return fallback;
    const fs::path path(value);
    return path.is_absolute() ? path : fallback;
}

fs::path Paths::machine(std::string_view absolutePath) const {
    if (!root_)
        return fs::path(absolutePath);
    // Leading slashes must go because joining an absolute path would discard the root. With root
    // "/tmp/m", "/usr/bin/pmset" becomes "/tmp/m/usr/bin/pmset".
    std::string_view relative = absolutePath;
    while (!relative.empty() && relative.front() == '/')
        relative.remove_prefix(1);
    return *root_ / fs::path(relative);
}

fs::path Paths::libraryApplicationData() const {
    return home_ / "Library" / "Application Support" / "Zavrino";
}

fs::path Paths::libraryPreferences() const {
    return home_ / "Library" / "Preferences";
}

fs::path Paths::applicationData() const {
    if (!root_)
        return dataHome_ / kXdgFolder;
    return libraryApplicationData();
}

fs::path Paths::preferences() const {
    if (!root_)
        return configHome_ / kXdgFolder;
    return libraryPreferences();
}

fs::path Paths::userDefaultsFile(std::string_view domain) const {
    return preferences() / domainFileName(domain);
}

std::optional<fs::path> Paths::earlierApplicationData() const {
    if (root_)
        return std::nullopt;
    return libraryApplicationData();
}

std::optional<fs::path> Paths::earlierUserDefaultsFile(std::string_view domain) const {
    if (root_)
        return std::nullopt;
    return libraryPreferences() / domainFileName(domain);
}

fs::path Paths::simulatedMachine() const {
    return machine("/var/lib/zavrino-machine");
}

}  // namespace zavrino::platform
