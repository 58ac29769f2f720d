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
        fs::path pmset, home, applicationSupport, defaults, machine;
    };
    const Case cases[] = {
        {"simulated", Paths::simulated("/tmp/root"), "/tmp/root/usr/bin/pmset", "/tmp/root/home",
         "/tmp/root/home/Library/Application Support",
         "/tmp/root/home/Library/Preferences/com.quillmarsh.zavrino.json",
         "/tmp/root/var/lib/zavrino-machine"},
        {"real", Paths(std::nullopt, "/home/ada"), "/usr/bin/pmset", "/home/ada",
         "/home/ada/Library/Application Support", "/home/ada/Library/Preferences/com.quillmarsh.zavrino.json",
         "/var/lib/zavrino-machine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.paths.machine("/usr/bin/pmset"), c.pmset);
        EXPECT_EQ(c.paths.home(), c.home);
        EXPECT_EQ(c.paths.applicationSupport(), c.applicationSupport);
        EXPECT_EQ(c.paths.userDefaultsFile("com.quillmarsh.zavrino"), c.defaults);
        EXPECT_EQ(c.paths.simulatedMachine(), c.machine);
    }
}

/// Sets or clears an environment variable for the life of the object.
class ScopedVariable {
  public:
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
    const char* name_;
    std::optional<std::string> old_;
};

TEST(PathsTest, TheEnvironmentChoosesTheRootAndTheHome) {
    struct Case {
        const char* root;
        const char* home;
        std::optional<fs::path> expectedRoot;
        fs::path expectedHome;
    };
    const Case cases[] = {
        {"/srv/machine", "/home/ada", fs::path("/srv/machine"), "/srv/machine/home"},
        {"", "/home/ada", std::nullopt, "/home/ada"},
        {nullptr, "/home/ada", std::nullopt, "/home/ada"},
        {nullptr, nullptr, std::nullopt, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.root ? c.root : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        ScopedVariable root("ZAVRINO_PLATFORM_ROOT", c.root);
        ScopedVariable home("HOME", c.home);
        Paths paths = Paths::fromEnvironment();
        EXPECT_EQ(paths.root(), c.expectedRoot);
        EXPECT_EQ(paths.home(), c.expectedHome);
    }
}

}  // namespace
}  // namespace zavrino::platform
