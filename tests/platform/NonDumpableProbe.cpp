#include "NonDumpableProbe.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "ChildAnswer.hpp"
#include "foundation/FileDescriptor.hpp"

namespace zavrino::testing {

namespace {

/// Starts the program with its standard output on `ready`; -1 when it cannot be started.
pid_t start(const std::filesystem::path& program, int ready) {
    std::string path = program.string();
    std::string language = "LANG=C";
    char* argv[] = {path.data(), nullptr};
    char* envp[] = {language.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready, STDOUT_FILENO);
    pid_t pid = -1;
    const int started = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    return started == 0 ? pid : -1;
}

/// Runs in the forked child: becomes the user, starts the program, waits until it says it has made
/// itself non-dumpable, and probes it.
std::string probeAsUser(const std::filesystem::path& program,
                        const std::function<std::string(pid_t)>& probe) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(NonDumpableProbe::kUser) != 0 ||
        ::setuid(NonDumpableProbe::kUser) != 0)
        return "cannot become the unprivileged user";
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return "cannot make a pipe";
    const platform::FileDescriptor ready(ends[0]);
    pid_t pid = -1;
    {
        const platform::FileDescriptor programEnd(ends[1]);
        pid = start(program, programEnd.get());
    }
    if (pid < 0)
        return "cannot start " + program.string();
    // Only the program holds the writing end now, so a program that fails first closes it unsaid.
    char byte = 0;
    ssize_t told;
    while ((told = ::read(ready.get(), &byte, 1)) < 0 && errno == EINTR) {
    }
    const std::string found = told == 1 ? probe(pid) : "the program never made itself non-dumpable";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return found;
}

}  // namespace

std::string NonDumpableProbe::programName() {
    return "Zavrino" + std::to_string(::getpid());
}

std::string NonDumpableProbe::run(const std::filesystem::path& program,
                                  const std::function<std::string(pid_t)>& probe) {
    return answerFromChild([&] { return probeAsUser(program, probe); });
}

}  // namespace zavrino::testing
