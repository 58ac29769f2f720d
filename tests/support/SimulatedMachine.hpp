#pragma once

#include <filesystem>

#include "TempDir.hpp"
#include "foundation/Paths.hpp"
#include "platform/simulated/SimulatedPmset.hpp"
#include "platform/simulated/SimulatedSleepSetting.hpp"

namespace zavrino::testing {

/// A fresh simulated machine in a temporary folder, removed at the end: the stand-in pmset installed at
/// "/usr/bin/pmset", and the power-management root domain present with system sleep enabled
/// (SleepDisabled "false"). Faults are left for pmset through `pmset().writeFaults(…)`.
class SimulatedMachine {
  public:
    SimulatedMachine();

    const std::filesystem::path& root() const { return root_.path(); }
    platform::Paths paths() const { return platform::Paths::simulated(root()); }
    SimulatedPmset pmset() const { return SimulatedPmset(paths()); }
    SimulatedSleepSetting sleepSetting() const { return SimulatedSleepSetting(paths()); }

    /// The stand-in as the build left it, outside any machine.
    static std::filesystem::path builtPmset();

  private:
    TempDir root_;
};

}  // namespace zavrino::testing
