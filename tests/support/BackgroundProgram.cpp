/*
 * Starts programs that run beside a test and ends them with the object that owns them. A
 * BackgroundProgram forks and executes on construction, remembers the wait status once the child
 * is reaped, and stops a child still running on destruction. XvfbServer builds on it: it finds the
 * Xvfb binary, starts it, reads the display number from a pipe and publishes the display only
 * after a client could connect.
 */
#include "BackgroundProgram.hpp"

#include "ChildProgram.hpp"
#include "Eventually.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace zavrino::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

BackgroundProgram::BackgroundProgram(std::vector<std::string> arguments, std::vector<std::string> environment,
                                     std::optional<int> keepOpen,
                                     const std::optional<std::filesystem::path>& output) {
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<std::string> variables = environmentWith(environment);
    const std::vector<char*> argv = pointers(arguments);
    const std::vector<char*> envp = pointers(variables);
    // O_CLOEXEC closes these descriptors at execve, while the copies dup2 makes on the standard
    // streams lack the flag and stay open.
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int log = output ? ::open(output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    pid_ = ::fork();
    if (pid_ == 0) {
        if (input >= 0) {
            ::dup2(input, STDIN_FILENO);
        }
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        // Descriptor flags belong to each process after the fork, so clearing the flag here lets
        // the program inherit the descriptor and leaves the parent's copy unchanged.
        if (keepOpen) {
            const int flags = ::fcntl(*keepOpen, F_GETFD);
            ::fcntl(*keepOpen, F_SETFD, flags & ~FD_CLOEXEC);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (input >= 0) {
        ::close(input);
    }
    if (log >= 0) {
        ::close(log);
    }
}

// Asks with SIGTERM first and allows two seconds; SIGKILL cannot be ignored, so the blocking
// waitpid after it reaps the child and leaves no zombie.
BackgroundProgram::~BackgroundProgram() {
    if (pid_ <= 0 || status_) {
        return;
    }
    signal(SIGTERM);
    if (!wait(std::chrono::seconds(2))) {
        signal(SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

// Gives the raw waitpid status, to be read with WIFEXITED and its relatives, or nullopt while the
// child still runs. The status is kept because a child can be reaped only once. Even a timeout of
// zero checks once.
std::optional<int> BackgroundProgram::wait(std::chrono::milliseconds timeout) {
    if (status_ || pid_ <= 0) {
        return status_;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            status_ = status;
            return status_;
        }
        if (ended < 0 || Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void BackgroundProgram::signal(int signal) {
    // Once the child is reaped the system may give its pid to another process, so a known status
    // blocks the signal.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, signal);
    }
}

std::optional<std::filesystem::path> findProgram(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        // For "/usr/bin:/bin" the first folder ends at 8 and the next starts at 9; there find()
        // gives npos, which min() turns into the length 13, and start becomes 14 and ends the
        // loop.
        const auto end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

XvfbServer::XvfbServer() {
    const auto xvfb = findProgram("Xvfb");
    if (!xvfb) {
        return;
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return;
    }
    // -displayfd: the server picks a free display number and writes it once it accepts connections.
    // -noreset: by default the server resets when its last client leaves, and refuses connections
    // meanwhile, so a client connecting just after the readiness check below would be turned away.
    server_.emplace(std::vector<std::string>{xvfb->string(), "-displayfd", std::to_string(ready[1]),
                                             "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
                    std::vector<std::string>{}, ready[1], "/dev/null");
    ::close(ready[1]);
    std::string number;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fd{ready[0], POLLIN, 0};
        // The time left is worked out anew for each byte, so the ten seconds cover the whole
        // number.
        if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char c = 0;
        // A newline ends the number. If the server exits early, read gives 0, because the parent
        // has closed its own write end.
        if (::read(ready[0], &c, 1) != 1 || c == '\n') {
            break;
        }
        number.push_back(c);
    }
    ::close(ready[0]);
    // The number is written once the server listens; wait until it also answers a client, over the
    // socket file that every kind of client finds.
    const std::string display = ":" + number;
    const auto answers = [&] {
        if (::access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) != 0) {
            return false;
        }
        xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
        const bool connected = xcb_connection_has_error(connection) == 0;
        xcb_disconnect(connection);
        return connected;
    };
    if (!number.empty() && eventually(answers, 10)) {
        display_ = display;
    } else {
        // Stops a server that never became usable; display_ is left unset, which the tests take as
        // a reason to skip.
        server_.reset();
    }
}

}  // namespace zavrino::testing
