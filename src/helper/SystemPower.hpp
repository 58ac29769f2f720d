#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Logger.hpp"
#include "foundation/Paths.hpp"
#include "helper/LidPowerSystem.hpp"
#include "helper/runtime/CancellationToken.hpp"
#include "helper/runtime/CommandResult.hpp"
#include "helper/runtime/CommandSpawner.hpp"

namespace zavrino {

/// The daemon's way to the machine: reads the system-wide sleep setting from the registry, writes it by
/// running pmset, and keeps the owed-restore marker, an empty file whose presence says that the daemon
/// turned system sleep off and still owes the restore (so that a restarted daemon restores it).
///
/// Diagnostics of failed reads and commands go to the log at most once every 60 s of uptime. On this
/// Linux system, what a pmset that succeeded says (the masks it left as somebody else's) is a line of
/// its own, every time.
///
/// Not thread-safe and needs no lock: the daemon uses it only from inside its serial operations. Every
/// call blocks; the pmset write for up to its time-out plus the runner's grace period.
class SystemPower final : public LidPowerSystem {
  public:
    /// The state directory, as a machine path; the marker lies in it.
    static constexpr std::string_view kStateDirectory = "/var/db/com.quillmarsh.zavrino.lid-helper";
    /// The state directory on this Linux system (no platform root): the one its service unit has
    /// systemd make (StateDirectory=).
    static constexpr std::string_view kLinuxStateDirectory = "/var/lib/com.quillmarsh.zavrino.lid-helper";
    static constexpr std::string_view kMarkerName = "owned";
    static constexpr std::string_view kPmset = "/usr/bin/pmset";
    static constexpr double kCommandTimeout = 4;
    static constexpr std::size_t kOutputLimit = 16384;
    static constexpr std::size_t kErrorLimit = 4096;
    /// Least uptime between two diagnostics.
    static constexpr double kDiagnosticInterval = 60;

    struct Options {
        /// Seconds the machine has been awake since boot (system sleep not counted).
        std::function<double()> uptime;
        /// Who must own the state directory and the marker: root for the daemon. Where the daemon
        /// cannot run as root (a simulated machine, a test) the caller gives its own user.
        uid_t stateOwner = 0;
        /// The program that changes the setting; empty: the machine's "/usr/bin/pmset".
        std::filesystem::path powerCommand;
        /// Longest a pmset run may take, in seconds of continuous time.
        double commandTimeout = kCommandTimeout;
        /// Ends a running pmset command early (it is torn down and reaped first).
        CancellationToken cancellation;
        /// Where pmset starts: the daemon's spawner, which holds no descriptor a peer could reach; none:
        /// this process. Should the spawner end, pmset starts from this process from then on.
        std::shared_ptr<CommandSpawner> spawner;
        std::shared_ptr<platform::LogSink> logSink;
    };

    /// Root-owned state, the 4 s time-out, the system's uptime, the standard log.
    explicit SystemPower(platform::Paths paths);
    SystemPower(platform::Paths paths, Options options);

    /// The system's uptime: CLOCK_MONOTONIC, which stands still while the machine sleeps.
    static double systemUptime();

    /// Throws `SleepSettingReadError`, after writing its diagnostic.
    bool readSleepDisabled() override;
    /// Runs pmset "-a" "disablesleep" "1"/"0" without verifying the result. Throws `PowerCommandError`
    /// (failed or timed out) or, when the command could not be run at all, the runner's error.
    void setSleepDisabled(bool sleepDisabled) override;

    /// Never creates anything. Throws `StateFileError`.
    bool ownershipMarkerExists() override;
    /// Creates the directory (0700) when missing and the marker (0600) exclusively, then makes both
    /// durable. Throws `StateFileError`: EEXIST when the marker is already there, EPERM (1) for a
    /// directory that fails validation.
    void createOwnershipMarker() override;
    /// Throws `StateFileError`: EPERM (1) also when the marker is missing. The directory stays.
    void removeOwnershipMarker() override;
    /// The machine's pmset runs with exactly the command runner's environment: only a daemon starts
    /// those. Its own children die with it, so this finds only what outlived one: the runs of a daemon
    /// that died before asking for that, and anything such a run left running itself.
    std::size_t endLeftoverWrites() override;

    /// The program that changes the setting: `Options::powerCommand`, else the machine's pmset.
    std::filesystem::path powerCommand() const;
    std::filesystem::path directory() const { return directory_; }
    std::filesystem::path marker() const { return directory_ / kMarkerName; }
    /// The uptime of the last diagnostic written; negative infinity before the first.
    double lastDiagnostic() const { return lastDiagnostic_; }

  private:
    /// Throws `StateFileError::validationFailed()` unless `path` (not followed when it is a symbolic
    /// link) is a directory or a regular file as expected, owned by the state owner and writable by
    /// neither group nor others.
    void validateStatePath(const std::filesystem::path& path, bool directoryExpected) const;
    /// Runs pmset and gives back its standard output; success is its exit status alone.
    std::string runPowerCommand(const std::vector<std::string>& arguments);
    /// Runs pmset where the options say, and from this process once the spawner has ended.
    CommandResult runCommand(const std::vector<std::string>& arguments);
    void logDiagnostic(const std::string& text);

    platform::Paths paths_;
    Options options_;
    double lastDiagnostic_;
    platform::Logger logger_;
    std::filesystem::path directory_;
};

}  // namespace zavrino
