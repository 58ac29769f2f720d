/*
 * Pins how a simulated machine's directory tree turns into a sleep reading: a missing root domain,
 * a missing property and unusable content are separate states, and only exact text becomes a
 * boolean. Each test that touches the disk builds its own machine in a temporary directory, so
 * nothing carries over between tests. The root domain must exist before a write, while a read
 * answers at any stage.
 */
#include "platform/simulated/SimulatedSleepSetting.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"

namespace zavrino {
namespace {

namespace fs = std::filesystem;
using State = SimulatedSleepSetting::State;
using Reading = SimulatedSleepSetting::Reading;

TEST(SimulatedSleepSettingTest, LaysOutThePropertyBelowTheSimulatedMachine) {
    const auto paths = platform::Paths::simulated("/sim");
    const SimulatedSleepSetting setting(paths);
    EXPECT_EQ(setting.rootDomain(), fs::path("/sim/var/lib/zavrino-machine/iokit/IOPMrootDomain"));
    EXPECT_EQ(setting.property(),
              fs::path("/sim/var/lib/zavrino-machine/iokit/IOPMrootDomain/SleepDisabled"));
}

TEST(SimulatedSleepSettingTest, ReadsWhatTheMachineHolds) {
    struct Case {
        const char* name;
        bool rootDomain;
        std::optional<std::string> content;
        Reading expected;
    };
    // The match is exact apart from one trailing newline: "true\n" reads as true, while
    // "true\n\n", "True" and "1" are invalidType. The oversized row holds 104 characters, 100
    // spaces and then the word.
    const Case cases[] = {
        {"no root domain", false, std::nullopt, {State::rootDomainUnavailable, false}},
        {"no property", true, std::nullopt, {State::propertyUnavailable, false}},
        {"true", true, "true", {State::value, true}},
        {"false", true, "false", {State::value, false}},
        {"true with newline", true, "true\n", {State::value, true}},
        {"number", true, "1", {State::invalidType, false}},
        {"capitalised", true, "True", {State::invalidType, false}},
        {"two newlines", true, "true\n\n", {State::invalidType, false}},
        {"empty", true, "", {State::invalidType, false}},
        {"too large", true, std::string(100, ' ') + "true", {State::invalidType, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir machine;
        const SimulatedSleepSetting setting(machine.path());
        if (c.rootDomain)
            setting.createRootDomain();
        if (c.content)
            setting.writeRaw(*c.content);
        EXPECT_EQ(setting.read(), c.expected);
    }
}

TEST(SimulatedSleepSettingTest, APropertyThatIsNoFileIsNoBoolean) {
    testing::TempDir machine;
    const SimulatedSleepSetting setting(machine.path());
    // Creating the property path as a directory also creates the root domain above it, so the
    // reading gets past both "unavailable" states and fails on the type.
    fs::create_directories(setting.property());
    EXPECT_EQ(setting.read(), (Reading{State::invalidType, false}));
}

TEST(SimulatedSleepSettingTest, WritesReadBack) {
    testing::TempDir machine;
    const SimulatedSleepSetting setting(machine.path());
    setting.createRootDomain();
    setting.write(true);
    EXPECT_EQ(setting.read(), (Reading{State::value, true}));
    setting.write(false);
    EXPECT_EQ(setting.read(), (Reading{State::value, false}));
    // Checked after the second write, so the mode also has to survive an overwrite.
    EXPECT_EQ(platform::permissions(setting.property()), 0644u);
}

TEST(SimulatedSleepSettingTest, WritingWithoutARootDomainFailsAndCreatesNothing) {
    testing::TempDir machine;
    const SimulatedSleepSetting setting(machine.path());
    EXPECT_THROW(setting.write(true), platform::FileError);
    // A write must not create the missing parent, or a later read would stop reporting
    // rootDomainUnavailable.
    EXPECT_FALSE(fs::exists(setting.rootDomain()));
}

}  // namespace
}  // namespace zavrino
