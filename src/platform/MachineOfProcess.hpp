#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zavrino::platform {

/// Tells the processes of one machine from those of others: a process runs on the simulated machine
/// whose platform root its ZAVRINO_PLATFORM_ROOT names, or on this Linux system when it names none.
/// So programs on two simulated machines (two tests, each with its own) never see each other.
///
/// A process that made itself non-dumpable (as the application does on this Linux system, so that other
/// processes of its user cannot trace it) keeps its environment even from its own user. Only programs on
/// this Linux system do that, so such a process counts as one of this Linux system.
class MachineOfProcess {
  public:
    /// `machineRoot`: the machine asked about (Paths::root()), none for this Linux system.
    explicit MachineOfProcess(std::optional<std::filesystem::path> machineRoot);

    /// `process`: the process's folder in /proc. A process that is gone, or whose environment cannot be
    /// read for another reason than its being non-dumpable, is on no machine of ours.
    bool runsOnMachine(const std::filesystem::path& process) const;

    /// Whether the process of that /proc folder made itself non-dumpable: the kernel then hands its files
    /// there to root, while the folder itself still belongs to the user it runs as.
    static bool nonDumpable(const std::filesystem::path& process);

    /// The value of `name` in a /proc/<pid>/environ text (NUL-separated "NAME=value" entries), or none.
    static std::optional<std::string> environmentValue(std::string_view environ, std::string_view name);

  private:
    std::optional<std::filesystem::path> machineRoot_;
};

}  // namespace zavrino::platform
