#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/MachineOfProcess.hpp"
#include "platform/RunningApplications.hpp"

namespace zavrino::platform {

/// The running applications of this user on this machine, as the process table (/proc) shows them: a
/// process belongs to the bundle its executable lies in ("<X.app>/Contents/MacOS/<program>"), and the
/// bundle's identifier is CFBundleIdentifier of its "Contents/Info.plist". Processes whose executable
/// cannot be read (a zombie) or lies outside a bundle are left out; a process whose executable file was
/// replaced since it started (an update) still counts for its bundle.
///
/// Like the platform's list of the session's applications, only processes of this user count, and only
/// those on the same machine: with a simulated machine, those whose ZAVRINO_PLATFORM_ROOT names the
/// same folder (so programs on two simulated machines, two tests for one, never see each other).
///
/// A process that made itself non-dumpable (the application on this Linux system does, so that other
/// processes of its user cannot trace it) keeps the program it runs even from its own user; only its
/// command name shows. Such a process of this user counts as running this process's own program when
/// it bears that program's name, which is how one instance of the application sees another.
class ProcessTableRunningApplications final : public RunningApplications {
  public:
    /// On the machine this process runs on (Paths::fromEnvironment), for this process's program.
    ProcessTableRunningApplications();
    /// `machineRoot`: the platform root of this process (Paths::root()), none on the real machine.
    /// `ownProgram`: the program that a non-dumpable process of this user bearing its name counts as
    /// running; none: such processes are left out.
    explicit ProcessTableRunningApplications(std::optional<std::filesystem::path> machineRoot,
                                             std::filesystem::path procRoot = "/proc",
                                             std::optional<std::filesystem::path> ownProgram = std::nullopt);
    std::vector<int> processIdentifiers(const std::string& bundleIdentifier) const override;

    /// The bundle that an executable at `executable` (as /proc/<pid>/exe names it) lies in, or none.
    static std::optional<std::filesystem::path> bundleOfExecutable(std::string executable);

    /// The value of `name` in a /proc/<pid>/environ text (NUL-separated "NAME=value" entries), or none.
    static std::optional<std::string> environmentValue(std::string_view environ, std::string_view name);

  private:
    bool onThisMachine(const std::filesystem::path& process) const;
    /// The program the process of that /proc folder runs, as /proc/<pid>/exe names it; for a
    /// non-dumpable one bearing the name of `ownProgram_`, that program. None when it cannot be told.
    std::optional<std::filesystem::path> programOf(const std::filesystem::path& process) const;

    MachineOfProcess machine_;
    std::filesystem::path procRoot_;
    std::optional<std::filesystem::path> ownProgram_;
};

}  // namespace zavrino::platform
