#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zavrino::platform {

/// Tells the processes of one machine from those of others: a process runs on the simulated machine
/// whose platform root its ZAVRINO_PLATFORM_ROOT names, or on this Linux system when it names none.
/// So programs on two simulated machines (two tests, each with its own) never see each other.
class MachineOfProcess {
  public:
    /// `machineRoot`: the machine asked about (Paths::root()), none for this Linux system.
    explicit MachineOfProcess(std::optional<std::filesystem::path> machineRoot);

    /// `process`: the process's folder in /proc. A process that is gone, or whose environment cannot be
    /// read, is on no machine of ours.
    bool runsOnMachine(const std::filesystem::path& process) const;

    /// The value of `name` in a /proc/<pid>/environ text (NUL-separated "NAME=value" entries), or none.
    static std::optional<std::string> environmentValue(std::string_view environ, std::string_view name);

  private:
    std::optional<std::filesystem::path> machineRoot_;
};

}  // namespace zavrino::platform
