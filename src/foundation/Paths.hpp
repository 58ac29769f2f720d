#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zavrino::platform {

/// Every path either program touches. With a platform root (ZAVRINO_PLATFORM_ROOT) the whole machine
/// is simulated below it: machine paths such as "/usr/bin/pmset" or "/var/db/…" lie under the root and
/// the home folder is "<root>/home", laid out as a Mac home ("Library/Preferences", …). Without one,
/// machine paths are the real ones, home is $HOME, and the application's files lie in the user's XDG
/// base directories.
class Paths {
  public:
    /// The XDG base directories default to "<home>/.config" and "<home>/.local/share".
    Paths(std::optional<std::filesystem::path> root, std::filesystem::path home);
    /// This Linux system with the user's XDG base directories as given.
    Paths(std::filesystem::path home, std::filesystem::path configHome, std::filesystem::path dataHome);

    /// From ZAVRINO_PLATFORM_ROOT, HOME, XDG_CONFIG_HOME and XDG_DATA_HOME (the latter two only without a
    /// root, so that a simulated machine never reaches out of its root).
    static Paths fromEnvironment();
    /// A fully simulated machine under `root`.
    static Paths simulated(const std::filesystem::path& root);

    /// An XDG base directory variable's value, or `fallback` when it is unset, empty or not an absolute
    /// path (the base directory rules ignore such a value).
    static std::filesystem::path baseDirectory(const char* value, const std::filesystem::path& fallback);

    const std::optional<std::filesystem::path>& root() const { return root_; }

    /// A machine path ("/usr/bin/pmset") as it lies on this machine.
    std::filesystem::path machine(std::string_view absolutePath) const;

    std::filesystem::path home() const { return home_; }
    /// The user's configuration folder ($XDG_CONFIG_HOME, "<home>/.config" by default).
    const std::filesystem::path& configHome() const { return configHome_; }
    /// The user's data folder ($XDG_DATA_HOME, "<home>/.local/share" by default).
    const std::filesystem::path& dataHome() const { return dataHome_; }
    /// The folder of the application's own data: "<home>/Library/Application Support/Zavrino" on a
    /// simulated machine, "<data home>/zavrino" on this system.
    std::filesystem::path applicationData() const;
    /// The folder of the user-defaults domains: "<home>/Library/Preferences" on a simulated machine,
    /// "<config home>/zavrino" on this system.
    std::filesystem::path preferences() const;
    /// "<preferences>/<domain>.json": one user-defaults domain.
    std::filesystem::path userDefaultsFile(std::string_view domain) const;

    /// Where builds before the XDG places kept the application's own data on this system:
    /// "<home>/Library/Application Support/Zavrino", the simulated machine's place. None on a simulated
    /// machine, whose places never moved.
    std::optional<std::filesystem::path> earlierApplicationData() const;
    /// Where those builds kept one user-defaults domain on this system:
    /// "<home>/Library/Preferences/<domain>.json". None on a simulated machine.
    std::optional<std::filesystem::path> earlierUserDefaultsFile(std::string_view domain) const;
    /// Where the simulated machine keeps its state (power sources, thermal state, the sleep setting,
    /// assertions, notices): "/var/lib/zavrino-machine" as a machine path.
    std::filesystem::path simulatedMachine() const;

  private:
    std::filesystem::path libraryApplicationData() const;
    std::filesystem::path libraryPreferences() const;

    std::optional<std::filesystem::path> root_;
    std::filesystem::path home_;
    std::filesystem::path configHome_;
    std::filesystem::path dataHome_;
};

}  // namespace zavrino::platform
