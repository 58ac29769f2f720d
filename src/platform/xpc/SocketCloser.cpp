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
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/FileSystem.hpp"

namespace zavrino::platform {

namespace {

/// One message on the pair: a socket of `user`'s beside it, or, with `confirms`, none: this side's
/// copies of the sockets handed over before are closed.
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

bool send(int channel, const Handed& handed, int fd) {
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
            return true;
        if (errno != EINTR)
            return false;
    }
}

/// Takes the next message waiting on `fd`, without waiting, into `handed` and the socket beside it, if
/// any, into `received` (else -1). Answers as recvmsg does.
ssize_t receiveHanded(int fd, Handed& handed, int& received) {
    iovec data{&handed, sizeof handed};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    received = -1;
    const ssize_t count = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    const cmsghdr* header = count > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
        std::memcpy(&received, CMSG_DATA(header), sizeof received);
    return count;
}

/// The closing process: takes the sockets handed over and closes them on its threads, until the other
/// end of `channel` goes.
class ClosingProcess {
  public:
    ClosingProcess(int channel, SocketCloser::ThreadStart start)
        : channel_(channel), start_(std::move(start)) {}

    [[noreturn]] void run() {
        // Room for every socket it may hold, within what it is allowed.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, SocketCloser::kMaximumHeld + kOwnDescriptors);
            ::setrlimit(RLIMIT_NOFILE, &limit);
            if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > kOwnDescriptors)
                capacity_ = std::min<std::size_t>(capacity_, limit.rlim_cur - kOwnDescriptors);
        }
        while (true) {
            bool wantThreads = false;
            {
                const std::lock_guard lock(mutex_);
                wantThreads = startThreads();
            }
            pollfd ready[2] = {{channel_, static_cast<short>(held() < capacity_ ? POLLIN : 0), 0},
                               {wakeUp_.get(), POLLIN, 0}};
            const int count = ::poll(ready, 2, wantThreads ? kRetryMilliseconds : -1);
            if (count < 0 && errno != EINTR)
                ::_exit(1);
            if ((ready[1].revents & POLLIN) != 0) {
                std::uint64_t ignored = 0;
                [[maybe_unused]] const ssize_t read = ::read(wakeUp_.get(), &ignored, sizeof ignored);
            }
            if ((ready[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                receive();
        }
    }

  private:
    struct Closes {
        std::deque<int> waiting;
        std::size_t threads = 0;
        /// Of its threads, those in a close.
        std::size_t closing = 0;
        /// A private pair whose first end has sent the sockets parked, in flight until taken back from its
        /// second.
        FileDescriptor parking[2];
        std::size_t parked = 0;
    };

    /// The pair's end, a wake-up, and some to spare.
    static constexpr std::size_t kOwnDescriptors = 16;
    static constexpr int kRetryMilliseconds = static_cast<int>(SocketCloser::kRetrySeconds * 1000);

    std::size_t held() {
        const std::lock_guard lock(mutex_);
        return held_;
    }

    void receive() {
        Handed handed;
        int fd = -1;
        const ssize_t count = receiveHanded(channel_, handed, fd);
        if (count == 0)
            ::_exit(0);
        if (count < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return;
            ::_exit(1);
        }
        const std::lock_guard lock(mutex_);
        if (fd >= 0) {
            unconfirmed_.emplace_back(handed.user, fd);
            ++held_;
        }
        // Until the other side's copy is closed, a close here would not be the last: the other side's
        // would be, and it must never wait.
        if (handed.confirms != 0) {
            for (const auto& [user, fd] : unconfirmed_) {
                Closes& closes = users_[user];
                if (closes.waiting.size() + closes.closing < SocketCloser::kHeldPerUser || !park(closes, fd))
                    closes.waiting.push_back(fd);
            }
            unconfirmed_.clear();
        }
    }

    /// Moves `fd` from the descriptor table into `closes`'s parking pair; false when it cannot. Its
    /// copy in flight keeps the socket open, so closing this one is never the last close. Called with the
    /// mutex held.
    bool park(Closes& closes, int fd) {
        if (closes.parking[0].get() < 0) {
            // Its two ends count among what is held, so that a socket taken back always finds room.
            if (held_ + 2 > capacity_)
                return false;
            int ends[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
                return false;
            closes.parking[0] = FileDescriptor(ends[0]);
            closes.parking[1] = FileDescriptor(ends[1]);
            held_ += 2;
            // Room for as many as the kernel lets one user have in flight, where this process may raise
            // it past the system's maximum.
            const int size = std::numeric_limits<int>::max() / 2;
            if (::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
                ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        if (!send(closes.parking[0].get(), Handed{}, fd))
            return false;
        ::close(fd);
        --held_;
        ++closes.parked;
        return true;
    }

    /// Takes `closes`'s parked sockets back to wait for a thread, while it holds fewer than its bound.
    /// Called with the mutex held, after a close ended (so there is room in the descriptor table).
    void takeBack(Closes& closes) {
        while (closes.parked > 0 && closes.waiting.size() + closes.closing < SocketCloser::kHeldPerUser &&
               held_ < capacity_) {
            Handed handed;
            int fd = -1;
            receiveHanded(closes.parking[1].get(), handed, fd);
            if (fd < 0)
                return;
            --closes.parked;
            ++held_;
            closes.waiting.push_back(fd);
        }
    }

    /// Starts threads for users whose closes wait, as far as the bounds allow; true when one could not
    /// be started. Called with the mutex held.
    bool startThreads() {
        for (auto& [user, closes] : users_) {
            // Its threads in a close may be in one that never ends: each of its waiting closes that no idle
            // thread of its takes gets one more, as far as the bounds allow.
            while (closes.waiting.size() > closes.threads - closes.closing &&
                   closes.threads < SocketCloser::kThreadsPerUser &&
                   threads_ < SocketCloser::kMaximumThreads) {
                if (!start_([this, user = user] { closeInTurn(user); }))
                    return true;
                ++closes.threads;
                ++threads_;
            }
        }
        return false;
    }

    void closeInTurn(uid_t user) {
        std::unique_lock lock(mutex_);
        while (true) {
            auto found = users_.find(user);
            Closes& closes = found->second;
            if (closes.waiting.empty()) {
                --closes.threads;
                --threads_;
                if (closes.threads == 0 && closes.parked == 0) {
                    if (closes.parking[0].get() >= 0)
                        held_ -= 2;
                    users_.erase(found);
                }
                // Another user's closes may be waiting for a thread.
                wake();
                return;
            }
            const int fd = closes.waiting.front();
            closes.waiting.pop_front();
            ++closes.closing;
            // This close may never end: what waits behind it is for another thread.
            if (!closes.waiting.empty())
                wake();
            lock.unlock();
            ::close(fd);
            lock.lock();
            Closes& after = users_.at(user);
            --after.closing;
            if (held_-- == capacity_)
                wake();
            takeBack(after);
        }
    }

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeUp_.get(), &one, sizeof one);
    }

    int channel_;
    SocketCloser::ThreadStart start_;
    FileDescriptor wakeUp_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::size_t capacity_ = SocketCloser::kMaximumHeld;

    std::mutex mutex_;
    std::map<uid_t, Closes> users_;
    std::vector<std::pair<uid_t, int>> unconfirmed_;
    std::size_t held_ = 0;
    std::size_t threads_ = 0;
};

}  // namespace

SocketCloser::SocketCloser(ThreadStart start) {
    if (!start)
        start = startDetached;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        throw FileError("socketpair", "", errno);
    const pid_t parent = ::getpid();
    process_ = ::fork();
    if (process_ < 0) {
        const int code = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        throw FileError("fork", "", code);
    }
    if (process_ == 0) {
        // It keeps nothing of its maker's but the standard streams, and goes with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(0);
        const int channel = ends[1];
        ::close_range(3, static_cast<unsigned>(channel) - 1, 0);
        ::close_range(static_cast<unsigned>(channel) + 1, ~0U, 0);
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
        ClosingProcess(channel, std::move(start)).run();
    }
    ::close(ends[1]);
    channel_ = FileDescriptor(ends[0]);
}

SocketCloser::~SocketCloser() {
    handOver();
    ::kill(process_, SIGKILL);
    // Reaped when it has ended; one that waits in a close is left to this process's exit.
    ::waitpid(process_, nullptr, WNOHANG);
}

bool SocketCloser::mayHoldDescriptors(int fd) {
    int unread = 0;
    if (::ioctl(fd, SIOCINQ, &unread) == 0 && unread == 0)
        return false;
    const auto descriptors = queuedDescriptors(fd);
    return !descriptors || *descriptors > 0;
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
    waiting_.emplace_back(user, fd);
    handOverLocked();
}

void SocketCloser::handOver() {
    const std::lock_guard lock(mutex_);
    handOverLocked();
}

bool SocketCloser::waiting() const {
    const std::lock_guard lock(mutex_);
    return !waiting_.empty() || confirmationOwed_;
}

bool SocketCloser::backlogged() const {
    const std::lock_guard lock(mutex_);
    return waiting_.size() >= kMaximumWaiting;
}

void SocketCloser::handOverLocked() {
    while (!waiting_.empty() &&
           send(channel_.get(), Handed{waiting_.front().first, 0}, waiting_.front().second)) {
        // The copy in flight keeps the socket open: this close is never the last.
        ::close(waiting_.front().second);
        waiting_.pop_front();
        confirmationOwed_ = true;
    }
    if (confirmationOwed_ && send(channel_.get(), Handed{0, 1}, -1))
        confirmationOwed_ = false;
}

}  // namespace zavrino::platform
