#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace zavrino::testing {

/// A limit on the tasks (processes and threads) of the processes put under it: a pids control group of
/// their own. Once they have that many, starting a thread or a process fails with EAGAIN, as it does
/// under a process limit of the user (which does not bind root, and which every other process of the
/// user shares). Needs a pids controller this process may make groups in; root may, as a rule.
class ProcessLimit {
  public:
    /// None where no pids controller can be used.
    static std::unique_ptr<ProcessLimit> create(int maximumTasks);
    /// Removes the group; the processes put under it must have ended and been reaped by then.
    ~ProcessLimit();
    ProcessLimit(const ProcessLimit&) = delete;
    ProcessLimit& operator=(const ProcessLimit&) = delete;

    /// Puts the process (all its threads) under the limit; false when that fails.
    bool add(pid_t pid);
    /// How many times starting a task failed for the limit.
    int refusals() const;
    /// The tasks under the limit now. Putting a process under it is never refused, also when that takes
    /// them over the limit.
    int tasks() const;
    /// Where a process writes "0" to put itself under the limit (as a child may between fork and exec).
    std::filesystem::path processesFile() const { return group_ / "cgroup.procs"; }

  private:
    explicit ProcessLimit(std::filesystem::path group);

    std::filesystem::path group_;
};

}  // namespace zavrino::testing
