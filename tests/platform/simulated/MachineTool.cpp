/*
 * Starts the control tool with posix_spawn, collects its standard output and standard error
 * through two pipes until both reach end of file, and then reaps it for the exit status. The
 * parent closes its write ends before reading, since otherwise end of file would not come. Both
 * pipes are drained before waiting, so a tool with much output cannot block on a full pipe. A
 * failed setup returns the default ToolRun.
 */
#include "MachineTool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zavrino::testing {

namespace {

void readAll(int outFd, int errFd, std::string& out, std::string& err) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                // poll ignores entries with a negative descriptor, so a finished stream no longer
                // wakes the loop while the other is still being read.
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(buffer, static_cast<std::size_t>(count));
            }
        }
    }
}

}  // namespace

ToolRun runMachineTool(const std::vector<std::string>& arguments, const std::string& platformRoot) {
    ToolRun run;
    std::string program = ZAVRINO_MACHINE_TOOL;
    // These pointers refer into program and args, so neither may change before the spawn.
    std::vector<char*> argv{program.data()};
    std::vector<std::string> args = arguments;
    for (auto& argument : args)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::string root = "ZAVRINO_PLATFORM_ROOT=" + platformRoot;
    std::string path = "PATH=/usr/bin:/bin";
    std::vector<char*> envp{path.data()};
    if (!platformRoot.empty())
        envp.push_back(root.data());
    envp.push_back(nullptr);

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe ends are close-on-exec, but dup2 clears that flag on the copy, so the tool keeps
    // just its standard streams.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned == 0)
        readAll(out[0], err[0], run.output, run.errorOutput);
    ::close(out[0]);
    ::close(err[0]);
    if (spawned != 0)
        return run;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool ended by a signal leaves the status at -1.
    if (WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    return run;
}

}  // namespace zavrino::testing
