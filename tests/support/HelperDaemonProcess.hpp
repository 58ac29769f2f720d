#pragma once

#include <linux/filter.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ProcessLimit.hpp"

namespace zavrino::testing {

/// The daemon run as a real process on the simulated machine under a platform root, or on this Linux
/// system as its service manager runs it (no platform root, the unit's environment and file-mode mask),
/// its log (standard error and output) going to a file. It runs in a process group of its own, so that ending
/// it also ends a pmset it is running, and it dies with the process that started it. Ending, also on
/// destruction, kills the group and reaps the daemon. Start and end it from one thread (the one that made
/// it).
class HelperDaemonProcess {
  public:
    /// On the simulated machine under `platformRoot`, or on this Linux system when there is none.
    HelperDaemonProcess(std::filesystem::path executable, std::optional<std::filesystem::path> platformRoot,
                        std::filesystem::path logFile);
    ~HelperDaemonProcess();
    HelperDaemonProcess(const HelperDaemonProcess&) = delete;
    HelperDaemonProcess& operator=(const HelperDaemonProcess&) = delete;

    /// Starts the daemon; throws std::runtime_error when it cannot be started or is running already.
    void start();
    /// The daemon started from now on may hold at most `maximum` open descriptors (its RLIMIT_NOFILE,
    /// soft and hard, set before it runs); by default it inherits this process's limit.
    void limitDescriptors(rlim_t maximum) { limitDescriptors(maximum, maximum); }
    void limitDescriptors(rlim_t soft, rlim_t hard) { descriptorLimit_ = rlimit{soft, hard}; }
    /// The daemon started from now on runs as the systemd unit `unitFile` runs it: with the capability
    /// bounding set and the descriptor limit (soft and hard) it names, unless `limitDescriptors` is given
    /// later, and under its system-call filter (see SystemCallFilter), so that a call the unit refuses
    /// fails here too. Throws std::runtime_error when the file cannot be read or names what is not known
    /// here.
    void runAsService(const std::filesystem::path& unitFile);
    /// The daemon started from now on runs with `line` as one more `SystemCallFilter=` value after its
    /// unit's own ("~pidfd_getfd"), so that a test sees it do without a call that its unit allows but a
    /// security module may still refuse. With no error number from a unit, a refused call kills it.
    void addSystemCallFilter(std::string line) { addedSystemCallFilter_.push_back(std::move(line)); }
    /// Sends `signal` to the daemon's process group, then reaps the daemon. Nothing when it is not running.
    void end(int signal = SIGKILL);
    /// Sends `signal` to the daemon alone, not to what it started, then reaps it.
    void endAlone(int signal = SIGKILL);
    /// Lets the running daemon and the processes it has started have at most `maximumTasks` threads and
    /// processes from now on (see ProcessLimit), until it ends; false where no such limit can be set.
    bool limitTasks(int maximumTasks);
    /// Puts the daemon under `limit` until it ends, as in its service's group: the running one with the
    /// processes it has started, else the next one from its start on (before it runs, also where the
    /// limit is reached already). False when that fails.
    bool limitTasks(std::shared_ptr<ProcessLimit> limit);
    /// How often the limit refused the daemon a thread or a process.
    int limitRefusals() const { return limit_ ? limit_->refusals() : 0; }

    /// The daemon's process id while it has been started and not reaped; otherwise 0.
    pid_t pid() const { return pid_; }
    /// Reaps the daemon if it has ended on its own; answers whether it still runs.
    bool running();
    /// How the daemon ended ("exited(N)" or "signaled(N)"), empty while it runs or before it ran.
    const std::string& termination() const { return termination_; }
    /// Everything the daemon has logged so far, in every run.
    std::string log() const;

  private:
    std::filesystem::path executable_;
    std::optional<std::filesystem::path> platformRoot_;
    std::filesystem::path logFile_;
    void reap();
    /// The program of the system-call filter the daemon runs under; empty without one.
    std::vector<sock_filter> systemCallFilter() const;

    pid_t pid_ = 0;
    std::optional<rlimit> descriptorLimit_;
    /// The capabilities taken out of the daemon's bounding set before it runs.
    std::vector<int> droppedCapabilities_;
    /// The unit's `SystemCallFilter=` values, those a test added after them, and the error number a
    /// refused call fails with (none: it kills).
    std::vector<std::string> unitSystemCallFilter_;
    std::vector<std::string> addedSystemCallFilter_;
    std::optional<int> systemCallError_;
    std::string termination_;
    std::shared_ptr<ProcessLimit> limit_;
};

}  // namespace zavrino::testing
