#include "platform/xpc/PinnedProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/KernelInfo.hpp"

namespace zavrino::platform {

namespace {

/// When the process started, in seconds since boot; none when it has ended or cannot be read.
std::optional<double> startedAt(pid_t pid) {
    const auto ticks = processStartTime(pid);
    if (!ticks)
        return std::nullopt;
    return static_cast<double>(*ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

PinnedProcess::PinnedProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

std::optional<PinnedProcess> PinnedProcess::open(pid_t pid, double notStartedAfter) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return std::nullopt;
    PinnedProcess pinned(pid, pidfd);
    // The start time counts in whole clock ticks, rounded down: a start within the tick of
    // `notStartedAfter` passes, which the caller's other checks have to live with.
    const auto started = startedAt(pid);
    if (!started || *started > notStartedAfter || !pinned.alive())
        return std::nullopt;
    return pinned;
}

std::optional<PinnedProcess> PinnedProcess::duplicate() const {
    const int copy = pidfd_.get() >= 0 ? ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 3) : -1;
    if (copy < 0)
        return std::nullopt;
    return PinnedProcess(pid_, copy);
}

bool PinnedProcess::alive() const {
    if (pidfd_.get() < 0)
        return false;
    // A pidfd becomes readable when its process ends.
    pollfd ended{pidfd_.get(), POLLIN, 0};
    int ready;
    while ((ready = ::poll(&ended, 1, 0)) < 0 && errno == EINTR) {
    }
    return ready == 0;
}

}  // namespace zavrino::platform
