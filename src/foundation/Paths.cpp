#include "foundation/Paths.hpp"

#include <cstdlib>
#include <string>

namespace zavrino::platform {

namespace fs = std::filesystem;

Paths::Paths(std::optional<fs::path> root, fs::path home) : root_(std::move(root)), home_(std::move(home)) {}

Paths Paths::fromEnvironment() {
    const char* root = std::getenv("ZAVRINO_PLATFORM_ROOT");
    if (root != nullptr && *root != '\0')
        return simulated(root);
    const char* home = std::getenv("HOME");
    return Paths(std::nullopt, home != nullptr && *home != '\0' ? fs::path(home) : fs::path("/"));
}

Paths Paths::simulated(const fs::path& root) {
    return Paths(root, root / "home");
}

fs::path Paths::machine(std::string_view absolutePath) const {
    if (!root_)
        return fs::path(absolutePath);
    std::string_view relative = absolutePath;
    while (!relative.empty() && relative.front() == '/')
        relative.remove_prefix(1);
    return *root_ / fs::path(relative);
}

fs::path Paths::applicationSupport() const {
    return home_ / "Library" / "Application Support";
}

fs::path Paths::preferences() const {
    return home_ / "Library" / "Preferences";
}

fs::path Paths::userDefaultsFile(std::string_view domain) const {
    return preferences() / (std::string(domain) + ".json");
}

fs::path Paths::simulatedMachine() const {
    return machine("/var/lib/zavrino-machine");
}

}  // namespace zavrino::platform
