#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/Logger.hpp"
#include "foundation/Paths.hpp"
#include "platform/PowerAssertions.hpp"
#include "platform/PowerSources.hpp"
#include "platform/ThermalState.hpp"
#include "platform/WorkspaceNotices.hpp"
#include "runtime/Executor.hpp"

namespace zavrino {

/// The machine whose power facilities both programs use, chosen the same way in both, once, at start:
/// with a platform root (ZAVRINO_PLATFORM_ROOT) the simulated machine under it; without one this Linux
/// system (logind, UPower, the desktop's screen saver, the kernel's thermal zones, systemd's unit masks).
class PowerMachine {
  public:
    /// The name the programs hold locks and inhibitions under.
    static constexpr const char* kHolderName = "Zavrino";

    explicit PowerMachine(platform::Paths paths);

    bool simulated() const { return paths_.root().has_value(); }
    /// "the simulated machine at <root>" or "this Linux system", for the log line that says which.
    std::string description() const;

    std::unique_ptr<platform::PowerSources> powerSources() const;
    std::unique_ptr<platform::ThermalState> thermalState() const;
    /// `continuousNow`: the clock the simulated machine's time-outs run on.
    std::shared_ptr<platform::PowerAssertions> powerAssertions(std::function<double()> continuousNow,
                                                               platform::Logger logger) const;
    /// `mainExecutor`: where the programs' handlers hand their work (this Linux system holds off sleep
    /// until that work has run).
    std::unique_ptr<platform::WorkspaceNotices> workspaceNotices(
        std::shared_ptr<runtime::Executor::Gate> mainExecutor) const;

    /// The program the daemon runs to change the system sleep setting: the simulated machine's
    /// "/usr/bin/pmset", or on this Linux system the one the bundle carries beside `executable` (the
    /// daemon's own program).
    std::filesystem::path powerCommand(const std::filesystem::path& executable) const;

  private:
    platform::Paths paths_;
};

}  // namespace zavrino
