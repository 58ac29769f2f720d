#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/runtime/CancellationToken.hpp"
#include "helper/runtime/ContinuousDeadline.hpp"
#include "helper/runtime/ProcessTermination.hpp"

namespace zavrino {

/// One program run as a child process: started by its absolute path, with exactly the arguments and
/// environment given, the working directory inherited, standard input from /dev/null and no other
/// descriptor of ours; its standard output and standard error are collected through pipes, each up to its
/// own limit, and a pidfd tells when it has ended. The child dies with its parent (SIGKILL when the thread
/// that started it ends, which happens only when the whole process does, since that thread waits for the
/// child): a child of a process that was killed never outlives it.
///
/// A child is never left behind: every way out of a run that has not reaped the child (a deadline, a
/// cancellation, a stream over its limit, a failure to watch or read, the object going away) first ends
/// the child with `terminate()`, which waits for it and reaps it.
///
/// Blocking; used by one thread at a time. Different objects may run on different threads at once.
class ChildProcess {
  public:
    struct Launch {
        /// Absolute path of the program; used as given, never searched for.
        std::string executable;
        /// The arguments after the program's own name (which is the executable path).
        std::vector<std::string> arguments;
        /// "NAME=value" entries; they replace our environment entirely.
        std::vector<std::string> environment;
        /// Most bytes of standard output and of standard error collected; more fails the run.
        std::size_t outputLimit = 0;
        std::size_t errorLimit = 0;
        /// Seconds between the graceful signal (SIGTERM) and the forced kill (SIGKILL).
        double gracePeriod = 0.1;
    };

    struct Outcome {
        pid_t processID = 0;
        ProcessTermination termination;
        /// Both streams as UTF-8 text; byte sequences that are no UTF-8 read as U+FFFD.
        std::string standardOutput;
        std::string standardError;
    };

    /// Starts the child. Throws `ChildProcessError`: `startFailed` when no child was started,
    /// `watchFailed` when one was started but cannot be watched (it has then been ended and reaped).
    explicit ChildProcess(Launch launch);
    /// Ends and reaps the child unless that has happened already.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t processID() const { return processID_; }

    /// Collects both streams until the child has ended and both streams are closed, reaps the child and
    /// returns what it did. When `deadline` passes first, ends the child (see `terminate()`) and returns
    /// none. Throws, always after ending and reaping the child: `runtime::CancellationError` when
    /// `cancellation` fires; `ChildProcessError` with `outputLimitExceeded` or `watchFailed`.
    /// Call it once.
    std::optional<Outcome> collect(ContinuousDeadline deadline, const CancellationToken& cancellation);

    /// Unless the child has been reaped: when it has not yet ended, sends SIGTERM to the child alone (not
    /// to a process group), allows it the grace period to end and then sends SIGKILL; then reaps it.
    /// Never throws.
    void terminate() noexcept;

  private:
    /// Owns one descriptor.
    class Descriptor {
      public:
        Descriptor() = default;
        explicit Descriptor(int fd) : fd_(fd) {}
        ~Descriptor() { reset(); }
        Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
        Descriptor& operator=(Descriptor&& other) noexcept;
        int get() const { return fd_; }
        bool isOpen() const { return fd_ >= 0; }
        void reset();

      private:
        int fd_ = -1;
    };

    bool waitForExit(ContinuousDeadline deadline) noexcept;
    void sendSignal(int signal) noexcept;
    /// Waits for the child and reaps it; false when there was no status to learn.
    bool reap(int* status) noexcept;
    bool readInto(Descriptor& stream, std::string& collected, std::size_t limit, const char* name);

    Launch launch_;
    pid_t processID_ = 0;
    Descriptor output_;
    Descriptor error_;
    Descriptor pidDescriptor_;
    bool exited_ = false;
    bool reaped_ = false;
};

}  // namespace zavrino
