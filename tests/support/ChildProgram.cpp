/*
 * Runs a program to its end and collects what it printed, with helpers that build its argument and
 * environment arrays. The strings are built first and the pointer arrays refer into them, so both
 * string vectors must stay alive and unchanged until the spawn. Output is drained through one pipe
 * before the child is reaped.
 */
#include "ChildProgram.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zavrino::testing {

std::vector<std::string> linesOf(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    // A final line end adds no empty line, but empty lines between others are kept: "a\n\nb\n"
    // gives "a", "" and "b".
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> made;
    made.reserve(texts.size() + 1);
    for (auto& text : texts)
        made.push_back(text.data());
    made.push_back(nullptr);
    return made;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> made;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // The name keeps its "=", so an override "PATHS=x" does not replace an entry "PATH=/bin".
        const auto name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const auto& override : overrides)
            replaced = replaced || override.starts_with(name);
        if (!replaced)
            made.emplace_back(text);
    }
    made.insert(made.end(), overrides.begin(), overrides.end());
    return made;
}

ProgramOutcome runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment) {
    std::vector<std::string> argumentTexts{program.string()};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environmentTexts = environmentWith(environment);
    auto argv = pointers(argumentTexts);
    auto envp = pointers(environmentTexts);

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicates lose close-on-exec and so survive into the program, while the original pipe
    // ends close there.
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the message below uses `started` and not
    // errno.
    const int started = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (started != 0) {
        ::close(output[0]);
        throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(started));
    }

    // Reading comes before waiting: a child that fills the pipe would block and never end if
    // nobody read it.
    ProgramOutcome outcome;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(output[0], buffer, sizeof buffer);
        if (count > 0) {
            outcome.output.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(output[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("cannot watch " + program.string() + ": " + std::strerror(errno));
    }
    // Exit status 3 stays 3; a child ended by SIGKILL (9) gives 137.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

}  // namespace zavrino::testing
