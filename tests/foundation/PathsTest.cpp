/*
 * Checks where the program looks for its own files and for those of the machine. With a root set,
 * the machine is simulated and everything, home included, lies under that root; without one, files
 * follow the home and the XDG base directories. The first test builds the paths directly, the
 * others set environment variables through a guard and then ask for the paths the environment
 * gives.
 */
#include "foundation/Paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zavrino::platform {
namespace {

namespace fs = std::filesystem;

TEST(PathsTest, MachinePathsLieUnderTheRootAndHomeIsInsideIt) {
    struct Case {
        const char* name;
        Paths paths;
        fs::path pmset, home, applicationData, defaults, machine;
        /// Where builds before the XDG places kept the application's data and defaults.
        std::optional<fs::path> earlierData, earlierDefaults;
    };
    // The two-argument form starts with the root, here none, followed by the home; the
    // three-argument form takes the home and then the config and data folders. A simulated machine
    // keeps the Library layout and has no earlier places. The real ones report the Library folders
    // in the home as earlier places, even when the base directories lie elsewhere.
    const Case cases[] = {
        {"simulated", Paths::simulated("/tmp/root"), "/tmp/root/usr/bin/pmset", "/tmp/root/home",
         "/tmp/root/home/Library/Application Support/Zavrino",
         "/tmp/root/home/Library/Preferences/com.quillmarsh.zavrino.json",
         "/tmp/root/var/lib/zavrino-machine", std::nullopt, std::nullopt},
        {"real, default base directories", Paths(std::nullopt, "/home/ada"), "/usr/bin/pmset", "/home/ada",
         "/home/ada/.local/share/zavrino", "/home/ada/.config/zavrino/com.quillmarsh.zavrino.json",
         "/var/lib/zavrino-machine", fs::path("/home/ada/Library/Application Support/Zavrino"),
         fs::path("/home/ada/Library/Preferences/com.quillmarsh.zavrino.json")},
        {"real, base directories of their own", Paths("/home/ada", "/srv/ada/config", "/srv/ada/data"),
         "/usr/bin/pmset", "/home/ada", "/srv/ada/data/zavrino",
         "/srv/ada/config/zavrino/com.quillmarsh.zavrino.json", "/var/lib/zavrino-machine",
         fs::path("/home/ada/Library/Application Support/Zavrino"),
         fs::path("/home/ada/Library/Preferences/com.quillmarsh.zavrino.json")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The argument is absolute, and joining it with the path operator would discard the root;
        // "/tmp/root/usr/bin/pmset" is expected for the simulated case.
        EXPECT_EQ(c.paths.machine("/usr/bin/pmset"), c.pmset);
        EXPECT_EQ(c.paths.home(), c.home);
        EXPECT_EQ(c.paths.applicationData(), c.applicationData);
        EXPECT_EQ(c.paths.userDefaultsFile("com.quillmarsh.zavrino"), c.defaults);
        EXPECT_EQ(c.paths.preferences(), c.defaults.parent_path());
        EXPECT_EQ(c.paths.simulatedMachine(), c.machine);
        EXPECT_EQ(c.paths.earlierApplicationData(), c.earlierData);
        EXPECT_EQ(c.paths.earlierUserDefaultsFile("com.quillmarsh.zavrino"), c.earlierDefaults);
    }
}

/// Sets or clears an environment variable for the life of the object.
class ScopedVariable {
  public:
    // The old value is copied into a string before the change, because the pointer from getenv may
    // no longer be valid after setenv. Null clears the variable, whereas an empty string sets it
    // to empty, a difference the tables below rely on.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    // Only the pointer is kept, and the destructor uses it again, so the name has to outlive the
    // object; string literals do.
    const char* name_;
    // None means the variable was not set, so the destructor removes it again instead of leaving
    // it empty.
    std::optional<std::string> old_;
};

TEST(PathsTest, TheEnvironmentChoosesTheRootAndTheHome) {
    struct Case {
        const char* root;
        const char* home;
        std::optional<fs::path> expectedRoot;
        fs::path expectedHome;
    };
    // A root moves the home to its own "home" folder, and HOME is then ignored. An empty root
    // counts as none, and without HOME the home falls back to "/".
    const Case cases[] = {
        {"/srv/machine", "/home/ada", fs::path("/srv/machine"), "/srv/machine/home"},
        {"", "/home/ada", std::nullopt, "/home/ada"},
        {nullptr, "/home/ada", std::nullopt, "/home/ada"},
        {nullptr, nullptr, std::nullopt, "/"},
    };
    for (const auto& c : cases) {
        // Null is replaced before the text is joined, as a string cannot be built from a null
        // pointer.
        SCOPED_TRACE(std::string(c.root ? c.root : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        // The guards are named objects so that they last until the end of the loop body; an
        // unnamed one would restore the variable at once, before the paths are read.
        ScopedVariable root("ZAVRINO_PLATFORM_ROOT", c.root);
        ScopedVariable home("HOME", c.home);
        Paths paths = Paths::fromEnvironment();
        EXPECT_EQ(paths.root(), c.expectedRoot);
        EXPECT_EQ(paths.home(), c.expectedHome);
    }
}

TEST(PathsTest, WithoutARootTheFilesFollowTheXdgBaseDirectories) {
    // Unset, empty and relative values are ignored, as the base directory rules say; a simulated machine
    // never looks at them.
    struct Case {
        const char* name;
        const char* root;
        const char* configHome;
        const char* dataHome;
        fs::path expectedDefaults;
        fs::path expectedData;
    };
    // Each variable is judged by itself: with "/srv/config" and the relative "data", the config
    // folder is used as given while the data folder falls back to the one in the home.
    const Case cases[] = {
        {"both set", nullptr, "/srv/config", "/srv/data", "/srv/config/zavrino/com.quillmarsh.zavrino.json",
         "/srv/data/zavrino"},
        {"both unset", nullptr, nullptr, nullptr, "/home/ada/.config/zavrino/com.quillmarsh.zavrino.json",
         "/home/ada/.local/share/zavrino"},
        {"both empty", nullptr, "", "", "/home/ada/.config/zavrino/com.quillmarsh.zavrino.json",
         "/home/ada/.local/share/zavrino"},
        {"both relative", nullptr, "config", "./data",
         "/home/ada/.config/zavrino/com.quillmarsh.zavrino.json", "/home/ada/.local/share/zavrino"},
        {"one set, one relative", nullptr, "/srv/config", "data",
         "/srv/config/zavrino/com.quillmarsh.zavrino.json", "/home/ada/.local/share/zavrino"},
        {"simulated machine", "/srv/machine", "/srv/config", "/srv/data",
         "/srv/machine/home/Library/Preferences/com.quillmarsh.zavrino.json",
         "/srv/machine/home/Library/Application Support/Zavrino"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All four variables are set or cleared in every case, so nothing from the surrounding
        // environment can change the result. The fixed home makes the fallback folders
        // predictable.
        ScopedVariable root("ZAVRINO_PLATFORM_ROOT", c.root);
        ScopedVariable home("HOME", "/home/ada");
        ScopedVariable config("XDG_CONFIG_HOME", c.configHome);
        ScopedVariable data("XDG_DATA_HOME", c.dataHome);
        const Paths paths = Paths::fromEnvironment();
        EXPECT_EQ(paths.userDefaultsFile("com.quillmarsh.zavrino"), c.expectedDefaults);
        EXPECT_EQ(paths.applicationData(), c.expectedData);
    }
}

}  // namespace
}  // namespace zavrino::platform
