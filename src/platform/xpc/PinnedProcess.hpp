#pragma once

#include <sys/types.h>

#include <optional>

#include "foundation/FileDescriptor.hpp"

namespace zavrino::platform {

/// A process held by a pidfd. A process ID names a process only while that process lives; once it has
/// ended, the kernel may give the number to a new one. So whatever is learnt about a process through
/// its ID (its program, its mappings under /proc) describes it only if it is still alive afterwards,
/// which the pidfd tells without any doubt about the number. Move-only; closes the pidfd.
class PinnedProcess {
  public:
    /// Takes ownership of `pidfd`, a pidfd of the process `pid` (as the kernel hands one over with a
    /// message's credentials).
    PinnedProcess(pid_t pid, int pidfd);
    /// Pins `pid`, or none when there is no such process or it started after `notStartedAfter` (seconds
    /// of CLOCK_BOOTTIME): for a number learnt at that moment, a later start means the number has been
    /// given to another process since.
    static std::optional<PinnedProcess> open(pid_t pid, double notStartedAfter);

    /// Another handle on the same process; none when no descriptor is left.
    std::optional<PinnedProcess> duplicate() const;

    pid_t pid() const { return pid_; }
    int descriptor() const { return pidfd_.get(); }
    /// The process has not ended (a zombie has).
    bool alive() const;

  private:
    pid_t pid_;
    FileDescriptor pidfd_;
};

}  // namespace zavrino::platform
