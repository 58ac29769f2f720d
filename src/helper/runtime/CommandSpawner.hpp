#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helper/runtime/CancellationToken.hpp"
#include "helper/runtime/CommandResult.hpp"

namespace zavrino {

/// A process of its own that runs the commands of the process that made it, through `CommandRunner`,
/// so that no child is ever started from a process that holds a descriptor a peer could reach.
///
/// A child starts with a copy of its parent's descriptor table and lets go of it only at exec. When the
/// parent meanwhile closes a connection whose socket holds what a peer passed, the child's copy is the
/// last reference, and its release (a socket that lingers, a file whose close never ends) holds the
/// child up before the program runs, however short its time-out. Made before the process holds any such
/// descriptor and keeping none but its channel to its maker, the spawner gives its children nothing of
/// that kind.
///
/// The spawner dies with its maker: it has the parent-death signal (SIGKILL) and ends when its channel
/// does; it ignores the stop signals (SIGTERM, SIGINT, SIGHUP) that a service manager sends the whole
/// group, so that the restore a stop owes can still run. Its children die with it in turn.
///
/// Thread-safe; the runs take turns, each blocking its caller.
class CommandSpawner {
  public:
    /// Starts the spawner as a copy of this process. Call it while this process runs one thread, holds
    /// no descriptor of anyone else's, and from a thread that lives as long as the spawner is wanted
    /// (its end ends the spawner): the daemon's main thread at start-up. Throws `std::system_error` when
    /// no spawner can be started.
    static std::shared_ptr<CommandSpawner> start();

    /// Ends the spawner and reaps it. Call it when no run is going.
    ~CommandSpawner();
    CommandSpawner(const CommandSpawner&) = delete;
    CommandSpawner& operator=(const CommandSpawner&) = delete;

    pid_t processID() const { return processID_; }

    /// `CommandRunner::run` in the spawner: the same arguments, result and errors (a result's parent is
    /// the spawner), and on cancellation the spawner ends the child before the call returns. Throws
    /// besides `ChildProcessError`: `spawnerGone` when the spawner had ended before the run (no child was
    /// started; every later run fails alike), `watchFailed` when it ended during the run (and its child
    /// with it).
    CommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                      double timeout, std::size_t outputLimit, std::size_t errorLimit,
                      const CancellationToken& cancellation = {});

  private:
    CommandSpawner(pid_t processID, int channel);

    /// The spawner's side: serves the runs asked for on `channel` until it closes; never returns.
    [[noreturn]] static void serve(int channel);
    /// Reads one reply, telling the spawner to cancel when `cancellation` fires meanwhile.
    std::string awaitReply(const std::string& executable, const CancellationToken& cancellation,
                           bool& cancelled);
    /// Makes sure the spawner has ended and reaps it; every later run fails with `spawnerGone`.
    void bury() noexcept;

    std::mutex mutex_;
    pid_t processID_;
    int channel_;
    bool gone_ = false;
};

}  // namespace zavrino
