#include "platform/xpc/SocketCloser.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "foundation/FileSystem.hpp"
#include "platform/xpc/XpcSocket.hpp"

namespace zavrino::platform {

namespace {

/// One message on a closing process's pair: a socket beside it, or, with `confirms`, none: this side's
/// copies of the sockets handed over before are closed. To the process that starts them: `user`'s, with
/// the end of its pair beside it.
struct Handed {
    std::uint32_t user = 0;
    std::uint32_t confirms = 0;
};

/// The descriptors in `fd`'s receive queue, as the kernel counts them for its own process (Linux 5.7);
/// none when it does not say.
std::optional<unsigned long> queuedDescriptors(int fd) {
    const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
    const FileDescriptor info(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (info.get() < 0)
        return std::nullopt;
    char text[4096];
    std::size_t size = 0;
    while (size < sizeof text) {
        const ssize_t count = ::read(info.get(), text + size, sizeof text - size);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        size += static_cast<std::size_t>(count);
    }
    const std::string_view all(text, size);
    constexpr std::string_view lead = "scm_fds:";
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find('\n', at), all.size());
        std::string_view line = all.substr(at, end - at);
        if (line.substr(0, lead.size()) == lead) {
            line.remove_prefix(lead.size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            unsigned long count = 0;
            const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), count);
            if (error != std::errc() || rest != line.data() + line.size())
                return std::nullopt;
            return count;
        }
        at = end + 1;
    }
    return std::nullopt;
}

bool startDetached(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

/// Sends `handed`, with `fd` beside it unless it is -1, without waiting; 0 or the errno it failed with.
int send(int channel, const Handed& handed, int fd) {
    iovec data{const_cast<Handed*>(&handed), sizeof handed};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof fd);
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    while (true) {
        if (::sendmsg(channel, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

/// Whether `error`, from a send, says that the other end has gone.
bool gone(int error) {
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == EBADF;
}

/// Takes the next message waiting on `fd` into `handed` and the socket beside it, if any, into
/// `received` (else -1). Answers as recvmsg does.
ssize_t receiveHanded(int fd, Handed& handed, int& received, int flags) {
    iovec data{&handed, sizeof handed};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    received = -1;
    const ssize_t count = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC | flags);
    const cmsghdr* header = count > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
        std::memcpy(&received, CMSG_DATA(header), sizeof received);
    return count;
}

/// Keeps nothing of its maker's but the standard streams and `keep`.
void closeAllBut(int keep) {
    ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
    ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
}

/// One user's closing process: takes the sockets handed over and closes them on its threads, until the
/// other end of `channel` goes.
class ClosingProcess {
  public:
    ClosingProcess(int channel, SocketCloser::ThreadStart start)
        : channel_(channel), start_(std::move(start)) {}

    [[noreturn]] void run() {
        // Room for as many sockets as its user can pass: the kernel keeps a user to its own limit of
        // descriptors in flight, which is never above the hard limit that can be had here.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                limit.rlim_cur > kOwnDescriptors)
                capacity_ = static_cast<std::size_t>(limit.rlim_cur) - kOwnDescriptors;
        }
        while (true) {
            bool wantThreads = false;
            bool room = false;
            {
                const std::lock_guard lock(mutex_);
                wantThreads = startThreads();
                room = held_ < capacity_;
            }
            pollfd ready[2] = {{channel_, static_cast<short>(room ? POLLIN : 0), 0},
                               {wakeUp_.get(), POLLIN, 0}};
            const int count = ::poll(ready, 2, wantThreads ? kRetryMilliseconds : -1);
            if (count < 0 && errno != EINTR)
                ::_exit(1);
            if ((ready[1].revents & POLLIN) != 0) {
                std::uint64_t ignored = 0;
                [[maybe_unused]] const ssize_t read = ::read(wakeUp_.get(), &ignored, sizeof ignored);
            }
            // The other side has gone: what is held here goes with this process.
            if (!room && (ready[0].revents & (POLLHUP | POLLERR)) != 0)
                ::_exit(0);
            if ((ready[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                receive();
        }
    }

  private:
    /// The standard streams, the pair's end and a wake-up, with a little to spare: few, so that it holds
    /// all but a handful of what its user can pass where its hard limit is as high as the user's.
    static constexpr std::size_t kOwnDescriptors = 8;
    static constexpr int kRetryMilliseconds = static_cast<int>(SocketCloser::kRetrySeconds * 1000);

    void receive() {
        Handed handed;
        int fd = -1;
        const ssize_t count = receiveHanded(channel_, handed, fd, MSG_DONTWAIT);
        if (count == 0)
            ::_exit(0);
        if (count < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return;
            ::_exit(1);
        }
        const std::lock_guard lock(mutex_);
        if (fd >= 0) {
            unconfirmed_.push_back(fd);
            ++held_;
        }
        // Until the other side's copy is closed, a close here would not be the last: the other side's
        // would be, and it must never wait.
        if (handed.confirms != 0) {
            waiting_.insert(waiting_.end(), unconfirmed_.begin(), unconfirmed_.end());
            unconfirmed_.clear();
        }
    }

    /// Starts threads while closes wait, as far as the bound allows; true when one could not be
    /// started. Called with the mutex held.
    bool startThreads() {
        // Its threads in a close may be in one that never ends: each waiting close that no idle thread
        // takes gets one more, within the bound.
        while (waiting_.size() > threads_ - closing_ && threads_ < SocketCloser::kThreadsPerUser) {
            if (!start_([this] { closeInTurn(); }))
                return true;
            ++threads_;
        }
        return false;
    }

    void closeInTurn() {
        std::unique_lock lock(mutex_);
        while (!waiting_.empty()) {
            const int fd = waiting_.front();
            waiting_.pop_front();
            ++closing_;
            // This close may never end: what waits behind it is for another thread.
            if (!waiting_.empty())
                wake();
            lock.unlock();
            ::close(fd);
            lock.lock();
            --closing_;
            if (held_-- == capacity_)
                wake();
        }
        --threads_;
    }

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeUp_.get(), &one, sizeof one);
    }

    int channel_;
    SocketCloser::ThreadStart start_;
    FileDescriptor wakeUp_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::size_t capacity_ = 1024 - kOwnDescriptors;

    std::mutex mutex_;
    std::deque<int> waiting_;
    std::vector<int> unconfirmed_;
    std::size_t held_ = 0;
    std::size_t threads_ = 0;
    /// Of its threads, those in a close.
    std::size_t closing_ = 0;
};

/// The process that starts the closing processes: for each end of a pair it is given, a closing process
/// that keeps only that end. Until the other end of `channel` goes.
[[noreturn]] void runLauncher(int channel, const SocketCloser::ThreadStart& start) {
    // Its closing processes are reaped by the kernel: nobody waits for them.
    ::signal(SIGCHLD, SIG_IGN);
    ::prctl(PR_SET_NAME, "socket-closer");
    while (true) {
        Handed handed;
        int end = -1;
        const ssize_t count = receiveHanded(channel, handed, end, 0);
        if (count == 0)
            ::_exit(0);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            ::_exit(1);
        }
        if (end < 0)
            continue;
        const pid_t process = ::fork();
        if (process == 0) {
            // It outlives this process: it ends when the other end of its pair goes.
            closeAllBut(end);
            ::signal(SIGCHLD, SIG_DFL);
            ClosingProcess(end, start).run();
        }
        ::close(end);
    }
}

}  // namespace

SocketCloser::SocketCloser(Logger logger, ThreadStart start)
    : logger_(std::move(logger)), start_(std::move(start)) {
    if (!start_)
        start_ = startDetached;
    const std::lock_guard lock(mutex_);
    startLauncherLocked();
    if (launcher_.get() < 0)
        throw FileError("fork", "", errno);
}

SocketCloser::~SocketCloser() {
    handOver();
    // Each closing process ends when its pair's end here goes, whatever its closes still wait for.
    users_.clear();
    launcher_ = FileDescriptor();
    endLauncher();
}

void SocketCloser::endLauncher() {
    // It holds nothing whose close could wait, so its end is at once.
    if (launcherProcess_ > 0) {
        ::kill(launcherProcess_, SIGKILL);
        while (::waitpid(launcherProcess_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    launcherProcess_ = -1;
}

void SocketCloser::startLauncherLocked() {
    launcher_ = FileDescriptor();
    endLauncher();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return;
    const pid_t process = ::fork();
    if (process == 0) {
        // It keeps nothing of its maker's: the copies it drops are never the last of a socket that may
        // hold passed descriptors, since those are closed here only under the mutex held meanwhile, after
        // it said so. It goes when its pair's other end does (with its maker), not with the thread that
        // made it, which may be any that closes a socket.
        const int channel = ends[1];
        closeAllBut(channel);
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
        // A service manager's stop signals every process of the unit. Neither it nor the closing
        // processes it starts (which keep this) end on that: they end with the stop itself, which then
        // finds none of them gone and has no cause to start new ones.
        for (const int stopSignal : {SIGTERM, SIGINT, SIGHUP})
            ::signal(stopSignal, SIG_IGN);
        const char ready = 1;
        if (::write(channel, &ready, 1) != 1)
            ::_exit(1);
        runLauncher(channel, start_);
    }
    const int code = errno;
    ::close(ends[1]);
    FileDescriptor channel(ends[0]);
    if (process < 0) {
        errno = code;
        return;
    }
    // Its copies of this process's sockets are gone before any of them is closed here.
    pollfd ready{channel.get(), POLLIN, 0};
    char byte = 0;
    if (::poll(&ready, 1, 5000) != 1 || ::read(channel.get(), &byte, 1) != 1) {
        launcherProcess_ = process;
        endLauncher();
        errno = ECHILD;
        return;
    }
    launcherProcess_ = process;
    launcher_ = std::move(channel);
}

bool SocketCloser::startClosingLocked(uid_t user, User& state) {
    const auto open = static_cast<std::size_t>(std::count_if(
        users_.begin(), users_.end(), [](const auto& entry) { return entry.second.channel.get() >= 0; }));
    if (open >= kMaximumClosers) {
        const auto idle = std::find_if(users_.begin(), users_.end(), [](const auto& entry) {
            return entry.second.channel.get() >= 0 && entry.second.waiting.empty() &&
                   !entry.second.confirmationOwed;
        });
        if (idle == users_.end())
            return false;
        users_.erase(idle);
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
        return false;
    FileDescriptor mine(ends[0]);
    const FileDescriptor theirs(ends[1]);
    int error = launcher_.get() >= 0 ? send(launcher_.get(), Handed{user, 0}, theirs.get()) : EPIPE;
    if (gone(error)) {
        if (!launcherLost_)
            logger_.error("The process that starts the socket closers has ended; starting another");
        launcherLost_ = true;
        startLauncherLocked();
        error = launcher_.get() >= 0 ? send(launcher_.get(), Handed{user, 0}, theirs.get()) : EPIPE;
    }
    if (error != 0)
        return false;
    launcherLost_ = false;
    state.channel = std::move(mine);
    state.confirmationOwed = false;
    return true;
}

void SocketCloser::close(uid_t user, int fd) {
    // The peer learns at once that the connection has ended, however long its close waits, and its
    // sends fail from here on: what the socket holds now is all it will.
    ::shutdown(fd, SHUT_RDWR);
    if (!mayHoldDescriptors(fd)) {
        ::close(fd);
        return;
    }
    const std::lock_guard lock(mutex_);
    User& state = users_[user];
    state.waiting.push_back(fd);
    ++waitingTotal_;
    handOverLocked(user, state, xpc::now());
}

void SocketCloser::handOver() {
    const std::lock_guard lock(mutex_);
    const double at = xpc::now();
    for (auto& [user, state] : users_)
        handOverLocked(user, state, at);
}

bool SocketCloser::waiting() const {
    const std::lock_guard lock(mutex_);
    return std::any_of(users_.begin(), users_.end(), [](const auto& entry) {
        return !entry.second.waiting.empty() || entry.second.confirmationOwed;
    });
}

bool SocketCloser::backlogged() const {
    const std::lock_guard lock(mutex_);
    return waitingTotal_ >= kMaximumWaiting;
}

void SocketCloser::handOverLocked(uid_t user, User& state, double at) {
    if ((state.waiting.empty() && !state.confirmationOwed) || at < state.retryAt)
        return;
    // A closing process found gone is started again once here; the next turn tries again.
    bool restarted = false;
    while (!state.waiting.empty() || state.confirmationOwed) {
        if (state.channel.get() < 0) {
            if (restarted || !startClosingLocked(user, state)) {
                state.retryAt = at + kRetrySeconds;
                break;
            }
            restarted = true;
        }
        const bool socket = !state.waiting.empty();
        const int error = socket ? send(state.channel.get(), Handed{}, state.waiting.front())
                                 : send(state.channel.get(), Handed{0, 1}, -1);
        if (error == 0) {
            if (socket) {
                // The copy in flight keeps the socket open: this close is never the last.
                ::close(state.waiting.front());
                state.waiting.pop_front();
                --waitingTotal_;
            }
            state.confirmationOwed = socket;
            continue;
        }
        if (gone(error)) {
            // What it held went with it; those this side still holds go to the next.
            logger_.error("The socket closer of user %u has ended; starting another", user);
            state.channel = FileDescriptor();
            state.confirmationOwed = false;
            continue;
        }
        // Full for now, or refused for a reason that nothing here will wake: tried again on the timer,
        // never on every turn of the caller's loop.
        state.retryAt = error == EAGAIN ? at : at + kRetrySeconds;
        break;
    }
    if (state.waiting.size() >= kWaitingPerUser && !state.heldBack) {
        state.heldBack = true;
        logger_.notice(
            "Connections of user %u that passed descriptors wait: its socket closer takes no "
            "more for now",
            user);
    } else if (state.waiting.empty()) {
        state.heldBack = false;
    }
}

bool SocketCloser::mayHoldDescriptors(int fd) {
    int unread = 0;
    if (::ioctl(fd, SIOCINQ, &unread) == 0 && unread == 0)
        return false;
    const auto descriptors = queuedDescriptors(fd);
    return !descriptors || *descriptors > 0;
}

}  // namespace zavrino::platform
