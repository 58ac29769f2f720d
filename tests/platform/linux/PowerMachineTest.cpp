/*
 * Checks which parts PowerMachine chooses for the paths it is given, and how the bundled pmset
 * program fails on wrong arguments and on a missing bus. The first test only builds objects and
 * compares their types and paths, while the second runs a copy of the program. Both work in
 * temporary folders.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ChildProgram.hpp"
#include "SimulatedMachine.hpp"
#include "TempDir.hpp"
#include "common/PowerMachine.hpp"
#include "platform/linux/LinuxPowerSources.hpp"
#include "platform/linux/LinuxThermalState.hpp"
#include "platform/simulated/SimulatedPowerSources.hpp"
#include "platform/simulated/SimulatedThermalState.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"

namespace zavrino {
namespace {

namespace fs = std::filesystem;

TEST(PowerMachine, APlatformRootChoosesTheSimulatedMachineAndNoneThisSystem) {
    testing::TempDir dir;
    const PowerMachine simulated(platform::Paths::simulated(dir.path()));
    EXPECT_TRUE(simulated.simulated());
    EXPECT_EQ(simulated.description(), "the simulated machine at " + dir.path().string());
    // The cast gives null for any other class, so this checks the concrete type behind the
    // interface.
    EXPECT_TRUE(dynamic_cast<platform::SimulatedPowerSources*>(simulated.powerSources().get()));
    EXPECT_TRUE(dynamic_cast<platform::SimulatedThermalState*>(simulated.thermalState().get()));
    EXPECT_EQ(simulated.powerCommand("/opt/Zavrino.app/Contents/MacOS/ZavrinoLidHelper"),
              dir.path() / "usr/bin/pmset");

    const PowerMachine thisSystem(platform::Paths(std::nullopt, dir.path()));
    EXPECT_FALSE(thisSystem.simulated());
    EXPECT_EQ(thisSystem.description(), "this Linux system");
    EXPECT_TRUE(dynamic_cast<platform::LinuxPowerSources*>(thisSystem.powerSources().get()));
    EXPECT_TRUE(dynamic_cast<platform::LinuxThermalState*>(thisSystem.thermalState().get()));
    // On the real system the command is the helper's sibling: the last part of the helper's path
    // is replaced by pmset. The simulated machine above ignores the helper's path.
    EXPECT_EQ(thisSystem.powerCommand("/opt/Zavrino.app/Contents/MacOS/ZavrinoLidHelper"),
              fs::path("/opt/Zavrino.app/Contents/MacOS/pmset"));
}

/// The bundle's copy of pmset works on this system's systemd; here with no bus to reach, so nothing real
/// is touched.
TEST(PowerMachine, TheBundlesPmsetChangesThisSystemsSettingAndRefusesAnythingElse) {
    testing::TempDir dir;
    const fs::path pmset = dir / "Zavrino.app" / "Contents" / "MacOS" / "pmset";
    fs::create_directories(pmset.parent_path());
    fs::copy_file(testing::SimulatedMachine::builtPmset(), pmset);
    // Nothing creates this socket, so connecting is bound to fail.
    const std::vector<std::string> noBus = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "none").string()};

    // Both runs end with status 1, so only the output tells refused arguments from an unreachable
    // bus.
    auto outcome = testing::runProgram(pmset, {"-a", "hibernatemode", "0"}, noBus);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.output.find("usage: pmset -a disablesleep 1|0"), std::string::npos);

    outcome = testing::runProgram(pmset, {"-a", "disablesleep", "1"}, noBus);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.output.find("connect to the system bus"), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace zavrino
