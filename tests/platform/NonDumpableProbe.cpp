#include "NonDumpableProbe.hpp"

#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "ChildAnswer.hpp"
#include "platform/MachineOfProcess.hpp"

namespace zavrino::testing {

namespace {

/// Runs in the forked child: becomes the user, starts the program, waits until it has made itself
/// non-dumpable, and probes it.
std::string probeAsUser(const std::filesystem::path& program,
                        const std::function<std::string(pid_t)>& probe) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(NonDumpableProbe::kUser) != 0 ||
        ::setuid(NonDumpableProbe::kUser) != 0)
        return "cannot become the unprivileged user";
    std::string path = program.string();
    std::string language = "LANG=C";
    char* argv[] = {path.data(), nullptr};
    char* envp[] = {language.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp) != 0)
        return "cannot start " + path;
    const std::filesystem::path process = "/proc/" + std::to_string(pid);
    std::string found = "the process never became non-dumpable";
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (platform::MachineOfProcess::nonDumpable(process)) {
            found = probe(pid);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return found;
}

}  // namespace

std::string NonDumpableProbe::run(const std::filesystem::path& program,
                                  const std::function<std::string(pid_t)>& probe) {
    return answerFromChild([&] { return probeAsUser(program, probe); });
}

}  // namespace zavrino::testing
