#include "helper/runtime/ChildProcess.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// This glibc declares the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstring>
#include <iterator>

#include "helper/runtime/ChildProcessError.hpp"
#include "runtime/CancellationError.hpp"

namespace zavrino {

namespace {

std::string systemText(int code) {
    return std::strerror(code);
}

/// Moves a new descriptor off 0, 1 and 2 (free when we were started with them closed), so that the
/// child's dup2 onto its standard descriptors can never overwrite one of them with another.
int aboveStandardDescriptors(int fd) {
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int code = errno;
    ::close(fd);
    errno = code;
    return moved;
}

/// Replaces every byte sequence that is no UTF-8 by U+FFFD, one replacement per maximal invalid part.
std::string decodeUtf8(const std::string& bytes) {
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            text += static_cast<char>(lead);
            ++i;
            continue;
        }
        int following = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            following = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            following = 2;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            following = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            text += replacement;
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        int matched = 0;
        while (matched < following && end < size) {
            const auto next = static_cast<unsigned char>(bytes[end]);
            if (next < low || next > high)
                break;
            low = 0x80;
            high = 0xBF;
            ++end;
            ++matched;
        }
        if (matched == following)
            text.append(bytes, i, end - i);
        else
            text += replacement;
        i = end;
    }
    return text;
}

std::vector<char*> nullTerminated(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

/// The child's side of the start, between vfork and exec. It shares the parent's memory while the
/// parent's thread waits: system calls only, no allocation, no locks. Why exec failed goes to
/// `execError`, in that shared memory.
[[noreturn]] void becomeChild(pid_t parent, int input, int output, int error, volatile int* execError,
                              const char* executable, char* const* argv, char* const* envp) {
    auto fail = [execError] {
        *execError = errno != 0 ? errno : EINVAL;
        ::_exit(127);
    };
    // The child dies with the thread that started it (which waits for it to its end, so: with the
    // process). Should the parent have died already, no signal will come: leave now.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail();
    if (::getppid() != parent)
        ::_exit(127);
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
        ::dup2(error, STDERR_FILENO) < 0)
        fail();
    // Close-on-exec covers our own descriptors; this also covers any that another thread opened without it.
    if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        fail();
    // Every signal at its default action (we ignore SIGPIPE, and an ignored signal would otherwise stay
    // ignored across exec), none blocked. The child has its own copy of the actions.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number)
        ::sigaction(number, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(executable, argv, envp);
    fail();
    ::_exit(127);
}

}  // namespace

ChildProcess::Descriptor& ChildProcess::Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void ChildProcess::Descriptor::reset() {
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

ChildProcess::ChildProcess(Launch launch) : launch_(std::move(launch)) {
    const std::string& executable = launch_.executable;
    auto startFailed = [&](const std::string& reason) {
        return ChildProcessError(ChildProcessError::Reason::startFailed,
                                 "could not start " + executable + ": " + reason);
    };
    if (executable.empty() || executable.front() != '/')
        throw startFailed("not an absolute path");

    Descriptor input(aboveStandardDescriptors(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (!input.isOpen())
        throw startFailed(systemText(errno));
    Descriptor outputWrite, errorWrite;
    for (auto [read, write] : {std::pair{&output_, &outputWrite}, std::pair{&error_, &errorWrite}}) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw startFailed(systemText(errno));
        *read = Descriptor(aboveStandardDescriptors(ends[0]));
        *write = Descriptor(aboveStandardDescriptors(ends[1]));
        if (!read->isOpen() || !write->isOpen())
            throw startFailed(systemText(errno));
    }

    std::vector<std::string> argumentTexts{executable};
    argumentTexts.insert(argumentTexts.end(), launch_.arguments.begin(), launch_.arguments.end());
    std::vector<std::string> environmentTexts = launch_.environment;
    std::vector<char*> argv = nullTerminated(argumentTexts);
    std::vector<char*> envp = nullTerminated(environmentTexts);
    // Not posix_spawn: the child has to ask for its death signal itself, so that a child of a daemon
    // that dies (killed, crashed) cannot go on and change what a restarted daemon has put right. As
    // posix_spawn does, the child borrows our memory until exec, and no signal handler of ours may run
    // in it meanwhile.
    const pid_t parent = ::getpid();
    volatile int execError = 0;
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t child = ::vfork();
    if (child == 0) {
        becomeChild(parent, input.get(), outputWrite.get(), errorWrite.get(), &execError, executable.c_str(),
                    argv.data(), envp.data());
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (child < 0)
        throw startFailed(systemText(forkError));
    processID_ = child;
    if (execError != 0) {
        // The child has exited by itself.
        exited_ = true;
        reap(nullptr);
        throw startFailed(systemText(execError));
    }

    // The child stays ours until we reap it, so its process ID cannot name another process meanwhile.
    pidDescriptor_ = Descriptor(::pidfd_open(processID_, 0));
    if (!pidDescriptor_.isOpen()) {
        const int code = errno;
        terminate();
        throw ChildProcessError(ChildProcessError::Reason::watchFailed,
                                "could not watch " + executable + ": " + systemText(code));
    }

    // Only the child holds the write ends now, so the streams close when it (and anything it passed them
    // to) is done.
    outputWrite.reset();
    errorWrite.reset();
    input.reset();
}

ChildProcess::~ChildProcess() {
    terminate();
}

std::optional<ChildProcess::Outcome> ChildProcess::collect(ContinuousDeadline deadline,
                                                           const CancellationToken& cancellation) {
    try {
        std::string output, error;
        while (output_.isOpen() || error_.isOpen() || !exited_) {
            cancellation.throwIfCancelled();
            timespec storage{};
            const timespec* left = deadline.remaining(storage);
            if (left != nullptr && left->tv_sec == 0 && left->tv_nsec == 0) {
                terminate();
                return std::nullopt;
            }
            // Closed streams and an ended child have negative descriptors, which ppoll skips.
            pollfd watched[] = {
                {output_.get(), POLLIN, 0},
                {error_.get(), POLLIN, 0},
                {exited_ ? -1 : pidDescriptor_.get(), POLLIN, 0},
                {cancellation.descriptor(), POLLIN, 0},
            };
            if (::ppoll(watched, std::size(watched), left, nullptr) < 0) {
                if (errno == EINTR)
                    continue;
                throw ChildProcessError(ChildProcessError::Reason::watchFailed,
                                        "could not watch " + launch_.executable + ": " + systemText(errno));
            }
            if (watched[0].revents != 0 && !readInto(output_, output, launch_.outputLimit, "standard output"))
                output_.reset();
            if (watched[1].revents != 0 && !readInto(error_, error, launch_.errorLimit, "standard error"))
                error_.reset();
            if (watched[2].revents != 0)
                exited_ = true;
        }
        int status = 0;
        if (!reap(&status))
            throw ChildProcessError(
                ChildProcessError::Reason::watchFailed,
                "could not learn how " + launch_.executable + " ended: " + systemText(ECHILD));
        return Outcome{processID_, ProcessTermination::fromWaitStatus(status), decodeUtf8(output),
                       decodeUtf8(error)};
    } catch (...) {
        terminate();
        throw;
    }
}

bool ChildProcess::readInto(Descriptor& stream, std::string& collected, std::size_t limit, const char* name) {
    char buffer[16384];
    while (true) {
        const ssize_t count = ::read(stream.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw ChildProcessError(ChildProcessError::Reason::watchFailed,
                                    std::string("could not read ") + name + " of " + launch_.executable +
                                        ": " + systemText(errno));
        if (count == 0)
            return false;
        if (static_cast<std::size_t>(count) > limit - collected.size())
            throw ChildProcessError(ChildProcessError::Reason::outputLimitExceeded,
                                    std::string(name) + " of " + launch_.executable + " went over " +
                                        std::to_string(limit) + " bytes");
        collected.append(buffer, static_cast<std::size_t>(count));
        return true;
    }
}

void ChildProcess::terminate() noexcept {
    if (reaped_)
        return;
    if (!exited_) {
        sendSignal(SIGTERM);
        if (!waitForExit(ContinuousDeadline::after(launch_.gracePeriod)))
            sendSignal(SIGKILL);
    }
    reap(nullptr);
    output_.reset();
    error_.reset();
    pidDescriptor_.reset();
}

bool ChildProcess::waitForExit(ContinuousDeadline deadline) noexcept {
    if (pidDescriptor_.isOpen()) {
        pollfd ended{pidDescriptor_.get(), POLLIN, 0};
        while (true) {
            timespec storage{};
            const int ready = ::ppoll(&ended, 1, deadline.remaining(storage), nullptr);
            if (ready > 0)
                return exited_ = true;
            if (ready == 0 || errno != EINTR)
                return false;
        }
    }
    // Without a pidfd: look without reaping, a few milliseconds apart.
    while (true) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(processID_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
            errno != EINTR)
            return false;
        if (info.si_pid != 0)
            return exited_ = true;
        if (deadline.passed())
            return false;
        const timespec pause{0, 5'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

void ChildProcess::sendSignal(int signal) noexcept {
    if (pidDescriptor_.isOpen())
        ::pidfd_send_signal(pidDescriptor_.get(), signal, nullptr, 0);
    else
        ::kill(processID_, signal);
}

bool ChildProcess::reap(int* status) noexcept {
    if (reaped_)
        return false;
    pid_t reaped;
    while ((reaped = ::waitpid(processID_, status, 0)) < 0 && errno == EINTR) {
    }
    // Reaped now, or (ECHILD) by someone else; either way there is nothing left to wait for.
    reaped_ = true;
    exited_ = true;
    return reaped == processID_;
}

}  // namespace zavrino
