#include "platform/xpc/SocketCloser.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "foundation/FileSystem.hpp"
#include "platform/xpc/CloserChannel.hpp"
#include "platform/xpc/XpcSocket.hpp"

namespace zavrino::platform {

namespace {

using Kind = CloserChannel::Kind;
using Message = CloserChannel::Message;

/// Whether `error`, from a send, says that the other end has gone.
bool gone(int error) {
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == EBADF;
}

/// Whether `error`, from a take, says that no socket can be taken out of the other process at all (the
/// service's system-call filter, a security module): a socket is passed instead.
bool denied(int error) {
    return error == EPERM || error == EACCES || error == ENOSYS;
}

/// A copy of descriptor `fd` of the process `pidfd` names, or -1 with errno.
int takeDescriptor(int pidfd, int fd) {
    return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
}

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

/// Keeps nothing of its maker's but the standard streams and `keep`.
void closeAllBut(std::initializer_list<int> keep) {
    std::vector<int> kept(keep);
    std::sort(kept.begin(), kept.end());
    unsigned from = 3;
    for (const int fd : kept) {
        if (fd < 3)
            continue;
        if (static_cast<unsigned>(fd) > from)
            ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(from, ~0U, 0);
}

/// A closing process: takes the sockets offered from the process `daemon` names and closes them on its
/// threads, its own user's apart from its guests', until the other end of `channel` goes, or until it
/// has held nothing for the idle time.
class ClosingProcess {
  public:
    ClosingProcess(int channel, int daemon, SocketCloser::Options options)
        : channel_(channel), daemon_(daemon), options_(std::move(options)) {}

    [[noreturn]] void run() {
        // Room for as many sockets as can be had here: the hard limit. One that finds it full says so
        // and the socket goes elsewhere.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        double idleSince = xpc::now();
        while (true) {
            bool wantThreads = false;
            bool idle = false;
            {
                const std::lock_guard lock(mutex_);
                wantThreads = startThreads();
                idle = held_ == 0;
            }
            const double now = xpc::now();
            if (!idle)
                idleSince = now;
            int timeout = -1;
            if (wantThreads) {
                timeout = kRetryMilliseconds;
            } else if (idle && outbox_.empty()) {
                const double left = idleSince + options_.idleSeconds - now;
                timeout = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
            }
            pollfd ready[2] = {{channel_, static_cast<short>(POLLIN | (outbox_.empty() ? 0 : POLLOUT)), 0},
                               {wakeUp_.get(), POLLIN, 0}};
            const int count = ::poll(ready, 2, timeout);
            if (count < 0 && errno != EINTR)
                ::_exit(1);
            if ((ready[1].revents & POLLIN) != 0) {
                std::uint64_t ignored = 0;
                [[maybe_unused]] const ssize_t read = ::read(wakeUp_.get(), &ignored, sizeof ignored);
            }
            if (receive())
                idleSince = xpc::now();
            flush();
            if (idle && outbox_.empty() && xpc::now() >= idleSince + options_.idleSeconds) {
                // Said before it goes, so that its end is not taken for a loss. An offer that crosses
                // this is still the other side's: it offers it again.
                [[maybe_unused]] const int error = CloserChannel::send(channel_, Message{Kind::ending});
                ::_exit(0);
            }
        }
    }

  private:
    static constexpr int kRetryMilliseconds = static_cast<int>(SocketCloser::kRetrySeconds * 1000);

    struct Queue {
        std::size_t limit;
        std::deque<int> waiting;
        std::size_t threads = 0;
        /// Of its threads, those in a close.
        std::size_t closing = 0;
    };
    struct Unconfirmed {
        /// Its number on the other side.
        int theirs;
        int mine;
        bool guest;
    };

    /// Takes what has come; whether anything came. Ends the process when the other side has gone:
    /// whatever is held here goes with it.
    bool receive() {
        bool any = false;
        Message message;
        while (true) {
            FileDescriptor passed;
            const int got = CloserChannel::receive(channel_, message, &passed);
            if (got < 0)
                ::_exit(0);
            if (got == 0)
                return any;
            any = true;
            const bool guest = message.kind == Kind::offerAsGuest || message.kind == Kind::passAsGuest;
            if (message.kind == Kind::offer || guest || message.kind == Kind::pass) {
                int mine = passed.release();
                // One passed and not here was dropped by the kernel for want of room.
                if (mine < 0 && (message.kind == Kind::pass || message.kind == Kind::passAsGuest))
                    errno = EMFILE;
                else if (mine < 0)
                    mine = options_.take(daemon_, message.fd);
                if (mine < 0) {
                    outbox_.push_back(Message{Kind::refused, message.fd, errno});
                    continue;
                }
                {
                    const std::lock_guard lock(mutex_);
                    unconfirmed_.push_back({message.fd, mine, guest});
                    ++held_;
                }
                outbox_.push_back(Message{Kind::taken, message.fd});
            } else if (message.kind == Kind::confirm) {
                // Until the other side's copy is closed, a close here would not be the last: the other
                // side's would be, and it must never wait.
                const std::lock_guard lock(mutex_);
                const auto found =
                    std::find_if(unconfirmed_.begin(), unconfirmed_.end(),
                                 [&](const Unconfirmed& entry) { return entry.theirs == message.fd; });
                if (found != unconfirmed_.end()) {
                    (found->guest ? guests_ : own_).waiting.push_back(found->mine);
                    unconfirmed_.erase(found);
                }
            }
        }
    }

    void flush() {
        while (!outbox_.empty()) {
            const int error = CloserChannel::send(channel_, outbox_.front());
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            if (error != 0)
                ::_exit(0);
            outbox_.pop_front();
        }
    }

    /// Starts threads while closes wait, as far as the bounds allow; true when one could not be
    /// started. Called with the mutex held.
    bool startThreads() {
        for (Queue* queue : {&own_, &guests_}) {
            // Its threads in a close may be in one that never ends: each waiting close that no idle
            // thread takes gets one more, within the bound.
            while (queue->waiting.size() > queue->threads - queue->closing && queue->threads < queue->limit) {
                if (!options_.start([this, queue] { closeInTurn(*queue); }))
                    return true;
                ++queue->threads;
            }
        }
        return false;
    }

    void closeInTurn(Queue& queue) {
        std::unique_lock lock(mutex_);
        while (!queue.waiting.empty()) {
            const int fd = queue.waiting.front();
            queue.waiting.pop_front();
            ++queue.closing;
            // This close may never end: what waits behind it is for another thread.
            if (!queue.waiting.empty())
                wake();
            lock.unlock();
            ::close(fd);
            lock.lock();
            --queue.closing;
            if (--held_ == 0)
                wake();
        }
        --queue.threads;
    }

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeUp_.get(), &one, sizeof one);
    }

    int channel_;
    int daemon_;
    SocketCloser::Options options_;
    FileDescriptor wakeUp_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    /// Touched by the main thread only.
    std::deque<Message> outbox_;

    std::mutex mutex_;
    Queue own_{SocketCloser::kThreadsPerUser, {}};
    Queue guests_{SocketCloser::kGuestThreads, {}};
    std::vector<Unconfirmed> unconfirmed_;
    std::size_t held_ = 0;
};

/// The process that starts the closing processes: for each end of a pair it is told of (or given), a
/// closing process that keeps only that end. Until the other end of `channel` goes. It never holds a
/// socket that could carry passed descriptors, and its close of a pair's end never makes the last close
/// of a socket in flight there: the other side keeps its copy of each until a closing process took it.
[[noreturn]] void runLauncher(int channel, int daemon, const SocketCloser::Options& options) {
    // Its closing processes are reaped by the kernel: nobody waits for them.
    ::signal(SIGCHLD, SIG_IGN);
    ::prctl(PR_SET_NAME, "socket-closer");
    while (true) {
        Message message;
        FileDescriptor passed;
        if (CloserChannel::receive(channel, message, &passed, true) < 0)
            ::_exit(0);
        if (message.kind != Kind::start)
            continue;
        Message reply{Kind::started, message.fd, 0, message.user};
        const int end = passed.get() >= 0 ? passed.release() : options.take(daemon, message.fd);
        if (end < 0) {
            reply.error = errno;
        } else {
            const pid_t process = options.fork();
            if (process == 0) {
                // It outlives this process: it ends when the other end of its pair goes.
                closeAllBut({end, daemon});
                ::signal(SIGCHLD, SIG_DFL);
                ClosingProcess(end, daemon, options).run();
            }
            if (process < 0)
                reply.error = errno;
            ::close(end);
        }
        while (::send(channel, &reply, sizeof reply, MSG_NOSIGNAL) < 0) {
            if (errno != EINTR)
                ::_exit(1);
        }
    }
}

}  // namespace

SocketCloser::SocketCloser(Logger logger, Options options)
    : logger_(std::move(logger)), options_(std::move(options)) {
    if (!options_.start)
        options_.start = startDetached;
    if (!options_.fork)
        options_.fork = [] { return ::fork(); };
    if (!options_.take)
        options_.take = takeDescriptor;
    self_ = FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    if (self_.get() < 0)
        throw FileError("pidfd_open", "", errno);
    readiness_ = FileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
    if (readiness_.get() < 0)
        throw FileError("epoll_create1", "", errno);
    const std::lock_guard lock(mutex_);
    startLauncherLocked();
    if (launcher_.get() < 0)
        throw FileError("fork", "", errno);
}

SocketCloser::SocketCloser(Logger logger) : SocketCloser(std::move(logger), Options{}) {}

SocketCloser::~SocketCloser() {
    {
        // What the closing processes took is let go here, and they are told so; nothing more is
        // offered, and nothing started.
        const std::lock_guard lock(mutex_);
        settleLocked(xpc::now());
    }
    // Each closing process ends when its pair's end here goes, whatever its closes still wait for.
    closers_.clear();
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

namespace {

void watch(int epoll, int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

}  // namespace

void SocketCloser::startLauncherLocked() {
    if (launcher_.get() >= 0)
        ::epoll_ctl(readiness_.get(), EPOLL_CTL_DEL, launcher_.get(), nullptr);
    launcher_ = FileDescriptor();
    endLauncher();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return;
    const pid_t process = ::fork();
    if (process == 0) {
        // It keeps nothing of its maker's. It goes when its pair's other end does (with its maker), not
        // with the thread that made it, which may be any that closes a socket.
        const int channel = ends[1];
        closeAllBut({channel, self_.get()});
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
        runLauncher(channel, self_.get(), options_);
    }
    const int code = errno;
    ::close(ends[1]);
    FileDescriptor channel(ends[0]);
    if (process < 0) {
        errno = code;
        return;
    }
    launcherProcess_ = process;
    pollfd ready{channel.get(), POLLIN, 0};
    char byte = 0;
    if (::poll(&ready, 1, 5000) != 1 || ::read(channel.get(), &byte, 1) != 1) {
        endLauncher();
        errno = ECHILD;
        return;
    }
    // Where a security module lets a process reach only its descendants, it and the closing processes
    // it starts may still take sockets from here.
    ::prctl(PR_SET_PTRACER, process, 0, 0, 0);
    launcher_ = std::move(channel);
    watch(readiness_.get(), launcher_.get());
}

void SocketCloser::readLauncherLocked(double now) {
    Message message;
    while (launcher_.get() >= 0) {
        const int got = CloserChannel::receive(launcher_.get(), message);
        if (got == 0)
            return;
        if (got < 0) {
            launcherGoneLocked();
            return;
        }
        if (message.kind != Kind::started)
            continue;
        const auto found = std::find_if(closers_.begin(), closers_.end(), [&](const Closer& closer) {
            return closer.theirs.get() >= 0 && closer.theirs.get() == message.fd;
        });
        if (found == closers_.end())
            continue;
        found->theirs = FileDescriptor();
        found->startUnknown = false;
        if (message.error == 0) {
            startFailed_ = false;
            continue;
        }
        found->ending = true;
        // It could not take its end of the pair: the next is passed it, at once.
        if (denied(message.error) && !passing_) {
            passingLocked(message.error);
            forgetCloserLocked(found);
            continue;
        }
        if (!startFailed_) {
            logger_.error("Cannot start a socket closer for user %u (%{public}s); trying again", found->owner,
                          std::strerror(message.error));
        }
        startFailed_ = true;
        users_[found->owner].startAt = now + kStartRetrySeconds;
        forgetCloserLocked(found);
    }
}

void SocketCloser::launcherGoneLocked() {
    if (!launcherLost_)
        logger_.error("The process that starts the socket closers has ended; starting another");
    launcherLost_ = true;
    ::epoll_ctl(readiness_.get(), EPOLL_CTL_DEL, launcher_.get(), nullptr);
    launcher_ = FileDescriptor();
    endLauncher();
    // Those it was starting, however its end was found: whether each runs shows on its own pair once
    // this side lets go of the other end; one that never ran is forgotten then, and what it was offered
    // offered again.
    for (Closer& closer : closers_) {
        if (closer.theirs.get() >= 0)
            closer.startUnknown = true;
        closer.theirs = FileDescriptor();
    }
}

void SocketCloser::passingLocked(int error) {
    passing_ = true;
    logger_.notice(
        "Socket closers cannot take sockets out of this process (%{public}s): they are passed "
        "them instead",
        std::strerror(error));
}

bool SocketCloser::readCloserLocked(Closer& closer, double now) {
    std::vector<Message> messages;
    Message next;
    int got = 0;
    while ((got = CloserChannel::receive(closer.channel.get(), next)) > 0)
        messages.push_back(next);
    const bool alive = got == 0;
    if (!messages.empty())
        closer.startUnknown = false;
    for (const Message& message : messages) {
        if (message.kind == Kind::ending) {
            closer.ending = true;
            continue;
        }
        // What it took went with it when it has gone since: still offered, and so offered again, with
        // this side's copy, which is now the only one, kept.
        if ((message.kind != Kind::taken || !alive) && message.kind != Kind::refused)
            continue;
        // Only what was offered to it: never any other descriptor of this process's.
        const auto found = std::find_if(closer.offered.begin(), closer.offered.end(),
                                        [&](const auto& entry) { return entry.first == message.fd; });
        if (found == closer.offered.end())
            continue;
        const uid_t user = found->second;
        closer.offered.erase(found);
        User& state = users_[user];
        --state.offered;
        if (message.kind == Kind::taken) {
            // Its copy keeps the socket open: this close is never the last.
            ::close(message.fd);
            --waitingTotal_;
            closer.guests += user != closer.owner ? 1 : 0;
            closer.confirmations.push_back(message.fd);
            continue;
        }
        state.waiting.push_front(message.fd);
        // Offered again at once, passed this time.
        if (denied(message.error) && !passing_) {
            passingLocked(message.error);
            continue;
        }
        closer.refusedUntil = now + kRetrySeconds;
        if (message.error == EMFILE || message.error == ENFILE)
            continue;
        if (!takeFailed_) {
            logger_.error("A socket closer could not take a socket of user %u: %{public}s", user,
                          std::strerror(message.error));
        }
        takeFailed_ = true;
    }
    return alive;
}

void SocketCloser::forgetCloserLocked(std::list<Closer>::iterator closer) {
    // What it was offered is still here: offered again, in the order it came.
    for (auto entry = closer->offered.rbegin(); entry != closer->offered.rend(); ++entry) {
        User& state = users_[entry->second];
        state.waiting.push_front(entry->first);
        --state.offered;
    }
    // What it took went with it. One whose start the lost starter took and that never ran is no loss
    // beside that one, which is logged.
    if (!closer->ending && !closer->startUnknown)
        logger_.error("The socket closer of user %u has ended; starting another", closer->owner);
    ::epoll_ctl(readiness_.get(), EPOLL_CTL_DEL, closer->channel.get(), nullptr);
    closers_.erase(closer);
}

SocketCloser::Closer* SocketCloser::startCloserLocked(uid_t user, double now) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        users_[user].startAt = now + kStartRetrySeconds;
        return nullptr;
    }
    FileDescriptor mine(ends[0]);
    FileDescriptor theirs(ends[1]);
    const Message start{Kind::start, theirs.get(), 0, user};
    const auto send = [&] {
        if (launcher_.get() < 0)
            return ECHILD;
        return CloserChannel::send(launcher_.get(), start, passing_ ? theirs.get() : -1);
    };
    int error = send();
    if (gone(error) || error == ECHILD) {
        if (launcher_.get() >= 0)
            launcherGoneLocked();
        startLauncherLocked();
        error = send();
    }
    if (error != 0) {
        if (!startFailed_) {
            logger_.error("Cannot start a socket closer for user %u (%{public}s); trying again", user,
                          std::strerror(error));
        }
        startFailed_ = true;
        users_[user].startAt = now + kStartRetrySeconds;
        return nullptr;
    }
    launcherLost_ = false;
    watch(readiness_.get(), mine.get());
    Closer& closer = closers_.emplace_back();
    closer.channel = std::move(mine);
    closer.theirs = std::move(theirs);
    closer.owner = user;
    return &closer;
}

SocketCloser::Closer* SocketCloser::targetLocked(uid_t user, double now) {
    // Nothing is offered to one whose start is not known to have gone well: what waits for it would
    // otherwise come back here with every start that fails, past what may wait.
    const auto available = [now](const Closer& closer) {
        return !closer.ending && now >= closer.refusedUntil && closer.offered.size() < kOfferedPerCloser &&
               closer.theirs.get() < 0;
    };
    // Starting, or busy answering what it was offered, not full: the next of its user's goes there once
    // it can.
    const auto answering = [&](const Closer& closer) {
        return closer.owner == user && !closer.ending && now >= closer.refusedUntil;
    };
    // Of those that may take one, the one with the fewest offers unanswered; a guest goes where the
    // fewest guests went, so that one guest's closes that never end hold up as few others as may be.
    const auto pick = [&](bool own) {
        Closer* best = nullptr;
        const auto load = [](const Closer& closer) {
            return std::pair(closer.guests, closer.offered.size());
        };
        for (Closer& closer : closers_) {
            if ((closer.owner == user) == own && available(closer) &&
                (best == nullptr ||
                 (own ? closer.offered.size() < best->offered.size() : load(closer) < load(*best))))
                best = &closer;
        }
        return best;
    };
    if (Closer* own = pick(true))
        return own;
    if (std::any_of(closers_.begin(), closers_.end(), answering))
        return nullptr;
    if (closers_.size() < kMaximumClosers && now >= users_[user].startAt) {
        // Its user's go there once it runs.
        if (startCloserLocked(user, now) != nullptr)
            return nullptr;
    }
    return pick(false);
}

void SocketCloser::offerLocked(uid_t user, User& state, double now) {
    while (!state.waiting.empty()) {
        Closer* target = targetLocked(user, now);
        if (target == nullptr)
            break;
        const int fd = state.waiting.front();
        const bool own = target->owner == user;
        const Kind kind =
            passing_ ? (own ? Kind::pass : Kind::passAsGuest) : (own ? Kind::offer : Kind::offerAsGuest);
        // Full for now, or gone (which its pair tells at the next turn): offered elsewhere meanwhile. A
        // socket passed is still this side's too until the closing process says it took it.
        const int error =
            CloserChannel::send(target->channel.get(), Message{kind, fd, 0, user}, passing_ ? fd : -1);
        if (error != 0) {
            target->refusedUntil = now + kRetrySeconds;
            // Beside a full pair or a gone one, only a pass can fail: root's count of descriptors in
            // flight, say.
            if (error != EAGAIN && error != EWOULDBLOCK && !gone(error)) {
                if (!passFailed_) {
                    logger_.error("Cannot pass a socket of user %u to a socket closer: %{public}s", user,
                                  std::strerror(error));
                }
                passFailed_ = true;
            }
            continue;
        }
        target->offered.emplace_back(fd, user);
        state.waiting.pop_front();
        ++state.offered;
    }
    // Said of those that no closing process takes, not of those merely under way.
    if (state.waiting.size() >= kWaitingPerUser && !state.heldBack) {
        state.heldBack = true;
        logger_.notice(
            "Connections of user %u that passed descriptors wait: no socket closer takes them for now; "
            "its connections are turned away meanwhile",
            user);
    } else if (state.waiting.empty()) {
        state.heldBack = false;
    }
}

void SocketCloser::handOverLocked(double now) {
    settleLocked(now);
    for (auto entry = users_.begin(); entry != users_.end();) {
        offerLocked(entry->first, entry->second, now);
        const User& state = entry->second;
        entry = state.waiting.empty() && state.offered == 0 && state.startAt <= now ? users_.erase(entry)
                                                                                    : std::next(entry);
    }
}

void SocketCloser::settleLocked(double now) {
    readLauncherLocked(now);
    for (auto closer = closers_.begin(); closer != closers_.end();) {
        const auto next = std::next(closer);
        if (!readCloserLocked(*closer, now))
            forgetCloserLocked(closer);
        closer = next;
    }
    for (Closer& closer : closers_) {
        while (!closer.confirmations.empty() &&
               CloserChannel::send(closer.channel.get(),
                                   Message{Kind::confirm, closer.confirmations.front()}) == 0)
            closer.confirmations.pop_front();
    }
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
    users_[user].waiting.push_back(fd);
    ++waitingTotal_;
    handOverLocked(xpc::now());
}

void SocketCloser::handOver() {
    const std::lock_guard lock(mutex_);
    handOverLocked(xpc::now());
}

bool SocketCloser::waiting() const {
    const std::lock_guard lock(mutex_);
    return waitingTotal_ > 0 || std::any_of(closers_.begin(), closers_.end(), [](const Closer& closer) {
               return !closer.confirmations.empty() || closer.theirs.get() >= 0;
           });
}

bool SocketCloser::backlogged(uid_t user) const {
    const std::lock_guard lock(mutex_);
    const auto found = users_.find(user);
    if (found == users_.end())
        return false;
    const std::size_t here = found->second.waiting.size() + found->second.offered;
    return here >= kWaitingPerUser || (here > 0 && waitingTotal_ >= kMaximumWaiting);
}

bool SocketCloser::full() const {
    const std::lock_guard lock(mutex_);
    std::size_t untaken = 0;
    for (const auto& [user, state] : users_)
        untaken += state.waiting.size();
    return untaken >= kMaximumWaiting;
}

bool SocketCloser::mayHoldDescriptors(int fd) {
    int unread = 0;
    if (::ioctl(fd, SIOCINQ, &unread) == 0 && unread == 0)
        return false;
    const auto descriptors = queuedDescriptors(fd);
    return !descriptors || *descriptors > 0;
}

}  // namespace zavrino::platform
