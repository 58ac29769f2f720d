/*
 * Builds the platform objects for power sources, thermal state, assertions and workspace notices,
 * taking the simulated or the Linux kind by one test: whether the stored paths have a root. The
 * paths are set in the constructor and no method here changes them, so the objects one instance
 * hands out all belong to the same machine. Each factory call makes a new object and keeps no
 * reference to it, so its lifetime is up to the caller.
 */
#include "common/PowerMachine.hpp"

#include "platform/linux/LinuxPowerAssertions.hpp"
#include "platform/linux/LinuxPowerSources.hpp"
#include "platform/linux/LinuxThermalState.hpp"
#include "platform/linux/LinuxWorkspaceNotices.hpp"
#include "platform/simulated/SimulatedPowerAssertions.hpp"
#include "platform/simulated/SimulatedPowerSources.hpp"
#include "platform/simulated/SimulatedThermalState.hpp"
#include "platform/simulated/SimulatedWorkspaceNotices.hpp"

namespace zavrino {

PowerMachine::PowerMachine(platform::Paths paths) : paths_(std::move(paths)) {}

std::string PowerMachine::description() const {
    // The root may be dereferenced here only because simulated() has just shown that it holds a
    // value.
    return simulated() ? "the simulated machine at " + paths_.root()->string() : "this Linux system";
}

std::unique_ptr<platform::PowerSources> PowerMachine::powerSources() const {
    if (simulated())
        return std::make_unique<platform::SimulatedPowerSources>(paths_);
    return std::make_unique<platform::LinuxPowerSources>();
}

std::unique_ptr<platform::ThermalState> PowerMachine::thermalState() const {
    if (simulated())
        return std::make_unique<platform::SimulatedThermalState>(paths_);
    return std::make_unique<platform::LinuxThermalState>();
}

std::shared_ptr<platform::PowerAssertions> PowerMachine::powerAssertions(
    std::function<double()> continuousNow, platform::Logger logger) const {
    // Each kind takes just one of the two arguments: the clock goes to the simulated assertions,
    // the logger to the Linux ones.
    if (simulated())
        return std::make_shared<platform::SimulatedPowerAssertions>(paths_, std::move(continuousNow));
    return std::make_shared<platform::LinuxPowerAssertions>(kHolderName, std::move(logger));
}

std::unique_ptr<platform::WorkspaceNotices> PowerMachine::workspaceNotices(
    std::shared_ptr<runtime::Executor::Gate> mainExecutor) const {
    if (simulated())
        return std::make_unique<platform::SimulatedWorkspaceNotices>(paths_);
    return std::make_unique<platform::LinuxWorkspaceNotices>(std::move(mainExecutor), kHolderName);
}

std::filesystem::path PowerMachine::powerCommand(const std::filesystem::path& executable) const {
    if (simulated())
        return paths_.machine("/usr/bin/pmset");
    // For /a/b/daemon this gives /a/b/pmset.
    return executable.parent_path() / "pmset";
}

}  // namespace zavrino
