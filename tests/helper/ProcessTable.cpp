/*
 * Finds and starts real processes for the tests on Linux. Parentage is read from the text files in
 * /proc, while an orphan is handed out as a pidfd, whose end can then be polled. The waiting loop
 * takes a plain condition, so it can be combined with either kind of check.
 */
#include "ProcessTable.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace zavrino::testing {

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        // Process directories have purely numeric names, so entries such as "self" are skipped
        // here.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process may end between the listing and this read; it then yields no line and is left
        // out.
        if (!std::getline(stat, line))
            continue;
        // "pid (command) state ppid …": the command may hold spaces and parentheses, so look after the
        // last closing one.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        // For "12 (a) b) S 7" the rest is " S 7", which gives state S and parent 7.
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent)
            children.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
    }
    return children;
}

std::vector<pid_t> ownChildren() {
    return childrenOf(::getpid());
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so even a zero limit gets one check.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int orphanRun(const std::filesystem::path& program, std::vector<std::string> environment) {
    int report[2];
    if (::pipe(report) != 0)
        return -1;
    // The middle process starts the run and exits at once, which is what orphans the run.
    const pid_t middle = ::fork();
    if (middle == 0) {
        std::vector<std::string> texts{program.string(), "hang"};
        std::vector<char*> argv{texts[0].data(), texts[1].data(), nullptr};
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_t run = 0;
        if (::posix_spawn(&run, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
            ::_exit(1);
        [[maybe_unused]] const ssize_t ignored = ::write(report[1], &run, sizeof run);
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t run = 0;
    // If the spawn fails, the middle process exits without writing. The write end is already
    // closed here, so the read meets end of file instead of blocking.
    const bool reported = ::read(report[0], &run, sizeof run) == static_cast<ssize_t>(sizeof run);
    ::close(report[0]);
    ::waitpid(middle, nullptr, 0);
    return reported ? static_cast<int>(::syscall(SYS_pidfd_open, run, 0)) : -1;
}

bool ended(int pidfd) {
    // With a zero timeout the poll only samples the state: a pidfd becomes readable once its
    // process has ended.
    pollfd item{pidfd, POLLIN, 0};
    return ::poll(&item, 1, 0) > 0;
}

std::filesystem::path testChild() {
    return ZAVRINO_HELPER_TEST_CHILD;
}

}  // namespace zavrino::testing
