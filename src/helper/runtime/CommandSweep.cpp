/*
 * Walks /proc for processes that run the given executable with exactly the given environment and
 * kills them with SIGKILL. Each candidate is checked twice, before and after a pidfd pins it, and
 * the signal and the wait both go through that pidfd rather than the number.
 */
#include "helper/runtime/CommandSweep.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "runtime/Numeric.hpp"

namespace zavrino {

namespace {

namespace fs = std::filesystem;

/// A longer environment cannot be the fixed one; no more of it is read.
constexpr std::streamsize kEnvironmentLimit = 4096;

// An inode number is unique only within its device, so both must match; paths may differ, as with
// a hard link.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<std::string> environmentOf(const fs::path& process) {
    std::ifstream file(process / "environ", std::ios::binary);
    if (!file)
        return std::nullopt;
    // One byte above the limit, so that a cut-off environment comes back as 4097 bytes and cannot
    // equal a wanted text of 4096 or fewer.
    std::string text(static_cast<std::size_t>(kEnvironmentLimit) + 1, '\0');
    file.read(text.data(), kEnvironmentLimit + 1);
    text.resize(static_cast<std::size_t>(file.gcount()));
    return text;
}

// Without WNOWAIT this question would reap a child that has ended, and its status would be lost to
// whoever waits for it. WNOHANG lets a running child answer 0 at once; a process that is no child
// fails.
bool isOwnChild(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

/// Whether `process` runs the program `program` with exactly `wanted` as its environment.
bool isRun(const fs::path& process, const struct stat& program, const std::string& wanted) {
    struct stat running {};
    if (::stat((process / "exe").c_str(), &running) != 0 || !sameFile(running, program))
        return false;
    const auto environment = environmentOf(process);
    return environment && *environment == wanted;
}

bool waitForEnd(int pidfd, double seconds) {
    pollfd ended{pidfd, POLLIN, 0};
    // Rounded up, so that a short wait does not become none: 0.0015 seconds gives 2 milliseconds.
    // Negative seconds give 0, a mere look.
    const int milliseconds = runtime::clampedWhole<int>(std::ceil(std::max(seconds, 0.0) * 1000));
    int ready;
    while ((ready = ::poll(&ended, 1, milliseconds)) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

}  // namespace

std::size_t CommandSweep::endRuns(const fs::path& executable, const std::vector<std::string>& environment,
                                  double waitSeconds) {
    struct stat program {};
    if (::stat(executable.c_str(), &program) != 0)
        return 0;
    // Built as /proc shows an environment, a zero byte after each entry: "A=1" and "B=2" become 8
    // bytes. The order of entries counts.
    std::string wanted;
    for (const std::string& entry : environment) {
        wanted += entry;
        wanted += '\0';
    }
    const pid_t self = ::getpid();
    std::size_t ended = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only the all-digit names in /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        if (pid == self || isOwnChild(pid) || !isRun(entry.path(), program, wanted))
            continue;
        // Pinned first, then looked at again: what is signalled is what was looked at.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0)
            continue;
        if (isRun(entry.path(), program, wanted) &&
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
            waitForEnd(pidfd, waitSeconds);
            ++ended;
        }
        ::close(pidfd);
    }
    return ended;
}

}  // namespace zavrino
