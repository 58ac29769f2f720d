#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zavrino::platform {

/// Every path either program touches. With a platform root (ZAVRINO_PLATFORM_ROOT) the whole machine
/// is simulated below it: machine paths such as "/usr/bin/pmset" or "/var/db/…" lie under the root and
/// the home folder is "<root>/home". Without one, machine paths are the real ones and home is $HOME.
class Paths {
  public:
    Paths(std::optional<std::filesystem::path> root, std::filesystem::path home);

    /// From ZAVRINO_PLATFORM_ROOT and HOME.
    static Paths fromEnvironment();
    /// A fully simulated machine under `root`.
    static Paths simulated(const std::filesystem::path& root);

    const std::optional<std::filesystem::path>& root() const { return root_; }

    /// A machine path ("/usr/bin/pmset") as it lies on this machine.
    std::filesystem::path machine(std::string_view absolutePath) const;

    std::filesystem::path home() const { return home_; }
    /// "<home>/Library/Application Support"
    std::filesystem::path applicationSupport() const;
    /// "<home>/Library/Preferences"
    std::filesystem::path preferences() const;
    /// "<home>/Library/Preferences/<domain>.json": one user-defaults domain.
    std::filesystem::path userDefaultsFile(std::string_view domain) const;
    /// Where the simulated machine keeps its state (power sources, thermal state, the sleep setting,
    /// assertions, notices): "/var/lib/zavrino-machine" as a machine path.
    std::filesystem::path simulatedMachine() const;

  private:
    std::optional<std::filesystem::path> root_;
    std::filesystem::path home_;
};

}  // namespace zavrino::platform
