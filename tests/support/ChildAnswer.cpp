/*
 * Forks a child that blocks on one pipe until a single byte lets it run the work, then sends the
 * resulting text back over a second pipe. The constructor makes both pipes and forks; the answer
 * is gathered by writing that byte, reading to end of file and reaping the child. A child that was
 * never asked is reaped by the destructor.
 */
#include "ChildAnswer.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zavrino::testing {

ChildAnswer::ChildAnswer(const std::function<std::string()>& work) {
    int go[2], report[2];
    if (::pipe2(go, O_CLOEXEC) != 0)
        return;
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(go[0]);
        ::close(go[1]);
        return;
    }
    pid_ = ::fork();
    // The child drops its own copy of go[1]; holding it would keep the read below from ever seeing
    // end of file.
    if (pid_ == 0) {
        ::close(go[1]);
        ::close(report[0]);
        char byte = 0;
        ssize_t told;
        while ((told = ::read(go[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        if (told != 1)
            ::_exit(0);
        const std::string answer = work();
        [[maybe_unused]] const ssize_t written = ::write(report[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(report[1]);
    go_ = platform::FileDescriptor(go[1]);
    report_ = platform::FileDescriptor(report[0]);
}

ChildAnswer::~ChildAnswer() {
    if (pid_ <= 0)
        return;
    // Told nothing, the child ends as soon as its end of the pipe closes.
    go_ = platform::FileDescriptor();
    ::waitpid(pid_, nullptr, 0);
}

std::string ChildAnswer::answer() {
    if (pid_ <= 0)
        return "cannot fork";
    const char byte = 1;
    if (::write(go_.get(), &byte, 1) != 1)
        return "cannot tell the child";
    std::string answer;
    char buffer[4096];
    for (ssize_t count; (count = ::read(report_.get(), buffer, sizeof buffer)) != 0;) {
        if (count > 0)
            answer.append(buffer, static_cast<std::size_t>(count));
        else if (errno != EINTR)
            break;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child as reaped, so the destructor does not wait for it again.
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child ended abnormally";
    return answer;
}

std::string answerFromChild(const std::function<std::string()>& work) {
    return ChildAnswer(work).answer();
}

}  // namespace zavrino::testing
