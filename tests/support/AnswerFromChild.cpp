/*
 * Runs a function in a forked child and brings its text back through a pipe, so that whatever the
 * function changes about its process leaves the test process as it was.
 */
#include "AnswerFromChild.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zavrino::testing {

std::string answerFromChild(const std::function<std::string()>& work) {
    int report[2];
    if (::pipe(report) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child < 0)
        return "cannot fork";
    if (child == 0) {
        ::close(report[0]);
        const std::string answer = work();
        [[maybe_unused]] const ssize_t written = ::write(report[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string answer;
    char buffer[4096];
    // Reading comes before waitpid because a child whose answer overfills the pipe blocks until
    // someone reads. A count of 0 means every write end is closed; an interrupted read is retried.
    for (ssize_t count; (count = ::read(report[0], buffer, sizeof buffer)) != 0;) {
        if (count > 0)
            answer.append(buffer, static_cast<std::size_t>(count));
        else if (errno != EINTR)
            break;
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child ended abnormally";
    return answer;
}

}  // namespace zavrino::testing
