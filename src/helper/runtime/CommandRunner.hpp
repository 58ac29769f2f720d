#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "helper/runtime/CancellationToken.hpp"
#include "helper/runtime/CommandResult.hpp"

namespace zavrino {

/// Runs one external command and bounds it in time. Stateless, so any number of runs may proceed at
/// once on different threads; each run blocks its calling thread.
///
/// The program gets exactly the arguments given and an environment of only PATH
/// ("/usr/bin:/bin:/usr/sbin:/sbin") and LC_ALL ("C"); see `ChildProcess` for the rest of its start.
class CommandRunner {
  public:
    /// Seconds a child is allowed between the graceful signal and the forced kill.
    static constexpr double gracePeriod = 0.1;

    /// The whole environment of every command: "PATH=…" and "LC_ALL=C", in this order.
    static const std::vector<std::string>& environment();

    /// Runs `executable` (an absolute path, never searched for) with `arguments`. `timeout` is in seconds
    /// of continuous time (counting system sleep); `outputLimit` and `errorLimit` are the most bytes of
    /// standard output and standard error kept.
    ///
    /// Throws:
    /// - `runtime::CancellationError` when `cancellation` fires: before the call no process is started;
    ///   during the run the child is ended first; a result that arrives after it is dropped;
    /// - `CommandError` (`timedOut`) when the time-out runs out first, only after the child has received
    ///   SIGTERM, up to `gracePeriod` later SIGKILL, and has been reaped;
    /// - `ChildProcessError` when the child cannot be started or watched, or a stream goes over its limit.
    /// No child is left running or unreaped by any of these.
    CommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                      double timeout, std::size_t outputLimit, std::size_t errorLimit,
                      const CancellationToken& cancellation = {}) const;
};

}  // namespace zavrino
