#include "platform/xpc/XpcListener.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/FileDescriptor.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/xpc/XpcSocket.hpp"
#include "runtime/Numeric.hpp"

namespace zavrino::platform {

namespace {

// Event-loop keys beside the connections' own (which count up from 1).
constexpr std::uint64_t kListening = 0;
constexpr std::uint64_t kStop = UINT64_MAX;
constexpr std::uint64_t kChecked = UINT64_MAX - 1;
constexpr std::uint64_t kCloser = UINT64_MAX - 2;

/// New connections taken per loop turn, so that those already in are read again soon.
constexpr int kAcceptsPerTurn = 16;

/// Connections waiting to be taken: a few turns' worth. In a longer queue one user's flood of
/// connections would stand between another user's and the loop for as long as it takes to work through
/// it; a caller that finds the queue full waits in connect() for its turn.
constexpr int kBacklog = 4 * kAcceptsPerTurn;

/// After running out of descriptors, the listening socket stays ready; taking a pause keeps the loop
/// from spinning on it.
constexpr double kAcceptPause = 0.05;

/// The listener's own descriptors beside its connections': the listening socket, two eventfds and the
/// epoll; the closer's pidfd of this process, its epoll, its pair with the process that starts the
/// closing processes, and both ends of a pair for each closing process; a connection being taken, held
/// until it is turned away; the pidfd a message brings; the kernel's account of a socket being closed;
/// the sockets waiting for the closer, and those offered to its closing processes; and what one running
/// check opens of the process and its program. (Descriptors a peer passes are never taken off its
/// socket.)
constexpr std::size_t kOwnDescriptors = 4 + 3 + 2 * SocketCloser::kMaximumClosers + 1 + 1 + 1 +
                                        SocketCloser::kMaximumWaiting +
                                        SocketCloser::kMaximumClosers * SocketCloser::kOfferedPerCloser;
constexpr std::size_t kDescriptorsPerCheckThread = 8;

/// Whose a connection is when the kernel does not say: nobody's who connects.
constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

/// Who connected `fd`, for its close: the kernel keeps that also when the process has gone, which must
/// not give its user a second share under nobody's name.
uid_t closingUser(int fd) {
    return xpc::peerUserOf(fd).value_or(kUnknownUser);
}

/// `options` with the connection limits lowered in proportion where they do not fit its descriptors.
XpcListener::Options fitted(XpcListener::Options options) {
    XpcConnectionTable::Limits& limits = options.connections;
    const std::size_t own = kOwnDescriptors + kDescriptorsPerCheckThread * options.checkThreads;
    const std::size_t fit = options.maximumDescriptors > own
                                ? (options.maximumDescriptors - own) / XpcListener::kDescriptorsPerConnection
                                : 0;
    if (fit >= limits.total)
        return options;
    const auto share = [&](std::size_t limit) {
        return std::min(fit, std::max<std::size_t>(1, limit * fit / limits.total));
    };
    limits.perUser = share(limits.perUser);
    limits.uncheckedPerUser = share(limits.uncheckedPerUser);
    limits.total = fit;
    return options;
}

bool watch(int epoll, int fd, std::uint64_t key, std::uint32_t events, int operation = EPOLL_CTL_ADD) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    return ::epoll_ctl(epoll, operation, fd, &event) == 0;
}

void signal(int eventFd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(eventFd, &one, sizeof one);
}

void drain(int eventFd) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(eventFd, &count, sizeof count);
}

}  // namespace

bool XpcListener::refusesPassedDescriptors(const Paths& paths) {
    if (paths.root()) {
        std::error_code error;
        if (std::filesystem::exists(paths.simulatedMachine() / "xpc" / "accept-passed-descriptors", error))
            return false;
    }
    const FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return probe.get() >= 0 && xpc::refusePassedDescriptors(probe.get());
}

XpcListener::XpcListener(Paths paths, std::string serviceName, Logger logger, Options options)
    : paths_(std::move(paths)),
      serviceName_(std::move(serviceName)),
      logger_(std::move(logger)),
      options_(fitted(options)),
      table_(options_.connections) {}

XpcListener::XpcListener(Paths paths, std::string serviceName, Logger logger)
    : XpcListener(std::move(paths), std::move(serviceName), std::move(logger), Options{}) {}

XpcListener::~XpcListener() {
    invalidate();
}

void XpcListener::setConnectionCodeSigningRequirement(const std::string& requirement, CodeSigning verifier) {
    auto parsed = CodeRequirement::parse(requirement);
    if (!parsed)
        throw CodeSigningError(CodeSigningError::Kind::invalidRequirement);
    check_.emplace(std::move(*parsed), std::move(verifier));
}

void XpcListener::setHandler(Handler handler) {
    handler_ = std::move(handler);
}

void XpcListener::resume() {
    auto path = xpc::socketPath(paths_, serviceName_);
    if (options_.connections.total == 0)
        throw FileError("listen", path, EMFILE, "too few descriptors to serve a connection");
    createDirectories(path.parent_path(), 0755);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof address.sun_path)
        throw FileError("bind", path, ENAMETOOLONG);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);

    // Made before any socket that a peer could pass something to, which it must not hold a copy of.
    descriptorsRefused_ = refusesPassedDescriptors(paths_);
    if (!descriptorsRefused_)
        closer_ = options_.closer ? options_.closer : std::make_shared<SocketCloser>(logger_);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0)
        throw FileError("socket", path, errno);
    ::unlink(path.c_str());
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int code = errno;
        ::close(listenFd_);
        listenFd_ = -1;
        throw FileError("bind", path, code);
    }
    // Anyone may connect; who gets served is decided by the peer check.
    ::chmod(path.c_str(), 0666);
    // Taken connections inherit both; a kernel without pidfds in messages pins by process ID instead.
    if (!xpc::passCredentials(listenFd_))
        throw FileError("setsockopt", path, errno);
    pidfdsPassed_ = xpc::passPidfds(listenFd_);
    // Before it listens, so that no connection it takes ever holds a passed descriptor.
    if (descriptorsRefused_ && !xpc::refusePassedDescriptors(listenFd_))
        throw FileError("setsockopt", path, errno);
    if (::listen(listenFd_, kBacklog) != 0)
        throw FileError("listen", path, errno);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    checkedFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (stopFd_ < 0 || checkedFd_ < 0 || epollFd_ < 0 || !watch(epollFd_, listenFd_, kListening, EPOLLIN) ||
        !watch(epollFd_, stopFd_, kStop, EPOLLIN) || !watch(epollFd_, checkedFd_, kChecked, EPOLLIN) ||
        (closer_ && !watch(epollFd_, closer_->readiness(), kCloser, EPOLLIN))) {
        throw FileError("epoll", path, errno);
    }
    if (check_)
        checkers_.emplace(options_.checkThreads, options_.connections.perUser);
    loopThread_ = std::thread([this] { loop(); });
}

void XpcListener::invalidate() {
    {
        const std::lock_guard lock(checkMutex_);
        if (stopping_)
            return;
        stopping_ = true;
    }
    if (stopFd_ >= 0)
        signal(stopFd_);
    if (loopThread_.joinable())
        loopThread_.join();
    // Checks still running give up, and those not started are dropped.
    for (auto& [id, entry] : connections_) {
        if (entry.check)
            entry.check->stop.request_stop();
    }
    checkers_.reset();
    // Whatever a socket still holds is let go where it holds up nobody, least of all the stop: nothing
    // waits for the closes handed off.
    for (auto& [id, entry] : connections_)
        closeSocket(entry.user, entry.connection->release());
    // Connections not taken yet would go with the listening socket, in this thread: none comes in any
    // more, and those waiting are taken and let go likewise.
    if (closer_ && ::shutdown(listenFd_, SHUT_RDWR) == 0) {
        int fd;
        while ((fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0 ||
               errno == EINTR || errno == ECONNABORTED) {
            if (fd >= 0)
                closeSocket(closingUser(fd), fd);
        }
    }
    connections_.clear();
    checkResults_.clear();
    closer_.reset();
    for (int* fd : {&listenFd_, &stopFd_, &checkedFd_, &epollFd_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

int XpcListener::waitMilliseconds() const {
    std::optional<double> next = table_.nextDeadline();
    if (acceptPausedUntil_ && (!next || *acceptPausedUntil_ < *next))
        next = acceptPausedUntil_;
    // What waits for the closer, whichever thread left it there, is handed over on a timer: a closing
    // process that took nothing is not asked again at every turn.
    if (closer_ && closer_->waiting()) {
        const double retry = xpc::now() + SocketCloser::kRetrySeconds;
        if (!next || retry < *next)
            next = retry;
    }
    if (!next)
        return -1;
    const double remaining = *next - xpc::now();
    // A deadline further off than epoll's milliseconds reach waits as long as they do, then again.
    return remaining <= 0 ? 0 : runtime::clampedWhole<int>(std::ceil(remaining * 1000));
}

void XpcListener::loop() {
    epoll_event events[64];
    while (true) {
        const int count = ::epoll_wait(epollFd_, events, 64, waitMilliseconds());
        if (count < 0 && errno != EINTR) {
            logger_.error("XPC listener for %{public}s stopped: %{public}s", serviceName_,
                          std::strerror(errno));
            return;
        }
        // What the connections already in have sent comes first, then new connections.
        bool incoming = false;
        for (int i = 0; i < count; ++i) {
            const std::uint64_t key = events[i].data.u64;
            if (key == kStop)
                return;
            // What the closing processes answered is taken below, at every turn.
            if (key == kListening)
                incoming = true;
            else if (key == kCloser)
                continue;
            else if (key == kChecked)
                finishChecks();
            else
                advance(key, events[i].events);
        }
        expire();
        if (closer_)
            closer_->handOver();
        if (incoming)
            acceptConnections();
        if (acceptPausedUntil_ && xpc::now() >= *acceptPausedUntil_) {
            acceptPausedUntil_.reset();
            watch(epollFd_, listenFd_, kListening, EPOLLIN);
        }
    }
}

void XpcListener::acceptConnections() {
    for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
        // Any connection taken now may end up waiting for the closer, past what is kept for that: none
        // is taken until the closing processes have taken some, which is looked at again after a pause.
        if (closer_ && closer_->full()) {
            // Said once a minute at most: a flood can make it begin and end many times a second.
            if (xpc::now() >= closerFullLogged_ + 60) {
                logger_.notice(
                    "As many sockets wait for the socket closers as may: no connection is "
                    "taken until they have taken some");
                closerFullLogged_ = xpc::now();
            }
            pauseAccepting();
            return;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Something beside the connections took descriptors: one of the user who holds the most
            // makes room.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (const auto spare = table_.spare()) {
                    makeRoom(*spare);
                    continue;
                }
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                pauseAccepting();
            return;
        }
        const auto peer = xpc::peerOf(fd);
        // As many of its user's sockets wait for the closer as may: that user alone is turned away
        // meanwhile, and a connection of its that holds nothing costs nothing more.
        if (!peer || (closer_ && closer_->backlogged(peer->uid)) || !admit(peer->uid)) {
            closeSocket(peer ? peer->uid : closingUser(fd), fd);
            continue;
        }
        xpc::passCredentials(fd);
        if (pidfdsPassed_)
            xpc::passPidfds(fd);
        const std::uint64_t id = nextId_++;
        connections_.emplace(
            id, Entry{std::make_unique<XpcServerConnection>(fd, pidfdsPassed_), peer->uid, std::nullopt});
        table_.add(id, peer->uid, xpc::now());
        if (!watch(epollFd_, fd, id, EPOLLIN)) {
            close(id);
            continue;
        }
        // A caller sends its request as it connects: read at once, it need not wait for the next turn.
        advance(id, 0);
    }
}

void XpcListener::pauseAccepting() {
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
    acceptPausedUntil_ = xpc::now() + kAcceptPause;
}

bool XpcListener::admit(uid_t user) {
    // Each turn closes a connection or finds that one has sent its whole request: it ends.
    while (true) {
        const auto admission = table_.admit(user);
        if (admission.admitted)
            return true;
        if (!admission.makeRoom)
            return false;
        makeRoom(*admission.makeRoom);
    }
}

void XpcListener::makeRoom(std::uint64_t id) {
    if (table_.stage(id) == XpcConnectionTable::Stage::reading) {
        // What has arrived meanwhile is read first: a request that is whole by now may keep its place.
        advance(id, 0);
        if (!table_.contains(id) || table_.stage(id) != XpcConnectionTable::Stage::reading)
            return;
    }
    close(id);
}

void XpcListener::close(std::uint64_t id) {
    const auto found = connections_.find(id);
    if (found == connections_.end())
        return;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, found->second.connection->descriptor(), nullptr);
    // A check of its sender is of no use to anyone now: waiting, it goes with the pidfd it holds;
    // running, it gives up.
    if (found->second.check) {
        checkers_->withdraw(found->second.check->ticket);
        found->second.check->stop.request_stop();
    }
    const uid_t user = found->second.user;
    const int fd = found->second.connection->release();
    connections_.erase(found);
    table_.remove(id);
    closeSocket(user, fd);
}

void XpcListener::closeSocket(uid_t user, int fd) {
    if (closer_)
        closer_->close(user, fd);
    else
        ::close(fd);
}

void XpcListener::expire() {
    for (const std::uint64_t id : table_.expired(xpc::now()))
        close(id);
}

void XpcListener::advance(std::uint64_t id, std::uint32_t events) {
    const auto found = connections_.find(id);
    if (found == connections_.end())
        return;
    if (found->second.check) {
        // Only a hang-up is reported while the sender is being checked.
        if ((events & (EPOLLHUP | EPOLLERR)) != 0)
            close(id);
        return;
    }
    switch (found->second.connection->read()) {
        case XpcServerConnection::Progress::waiting:
            return;
        case XpcServerConnection::Progress::failed:
            close(id);
            return;
        case XpcServerConnection::Progress::requestArrived:
            startCheck(id);
            return;
        case XpcServerConnection::Progress::confirmed:
            dispatch(id);
            return;
    }
}

void XpcListener::startCheck(std::uint64_t id) {
    Entry& entry = connections_.at(id);
    table_.checking(id);
    if (!check_) {
        table_.challenged(id, xpc::now());
        challenge(id);
        return;
    }
    auto sender = entry.connection->sender().duplicate();
    if (!sender) {
        close(id);
        return;
    }
    std::stop_source stop;
    const auto ticket =
        checkers_->submit(entry.user, [this, id, abandoned = stop.get_token(),
                                       pinned = std::make_shared<PinnedProcess>(std::move(*sender))] {
            if (abandoned.stop_requested())
                return;
            XpcPeerCheck::Verdict verdict;
            try {
                verdict = check_->check(*pinned, abandoned);
            } catch (const std::exception& error) {
                verdict.reason = error.what();
            }
            if (verdict.outcome == XpcPeerCheck::Outcome::abandoned)
                return;
            {
                const std::lock_guard lock(checkMutex_);
                checkResults_.push_back({id, std::move(verdict)});
            }
            signal(checkedFd_);
        });
    // As many of the user's checks wait already as it may have connections: this one is not taken.
    if (!ticket) {
        close(id);
        return;
    }
    entry.check = Check{*ticket, std::move(stop)};
    // Whatever the peer sends meanwhile waits in the socket.
    watch(epollFd_, entry.connection->descriptor(), id, 0, EPOLL_CTL_MOD);
}

void XpcListener::conclude(std::uint64_t id, const XpcPeerCheck::Verdict& verdict) {
    if (verdict.outcome == XpcPeerCheck::Outcome::accepted) {
        table_.challenged(id, xpc::now());
        challenge(id);
        return;
    }
    // Nothing of the request is acted on, and nothing about it is logged. A refusal repeated for the same
    // program was logged the first time, and one for the same reason again at most once a second, so that
    // a peer calling over and over does not write the log at its pace.
    const double now = xpc::now();
    if (!verdict.remembered && (verdict.reason != lastRefusal_ || now >= lastRefusalLogged_ + 1)) {
        logger_.info("Refused a client of %{public}s that does not satisfy the code requirement: %{public}s",
                     serviceName_, verdict.reason);
        lastRefusal_ = verdict.reason;
        lastRefusalLogged_ = now;
    }
    close(id);
}

void XpcListener::challenge(std::uint64_t id) {
    if (!connections_.at(id).connection->challenge())
        close(id);
}

void XpcListener::dispatch(std::uint64_t id) {
    const auto found = connections_.find(id);
    XpcServerConnection& connection = *found->second.connection;
    // A peer that passed descriptors beyond its exchange has broken it. Looked at without shutting the
    // socket's reading side, which would wake the caller once more on every call: whatever the peer
    // passes from here on, the reply's end leaves to the closer.
    if (closer_ && SocketCloser::mayHoldDescriptors(connection.descriptor())) {
        close(id);
        return;
    }
    std::optional<std::string> payload = connection.takeRequest();
    const uid_t sender = connection.senderUserID();
    const uid_t user = found->second.user;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, connection.descriptor(), nullptr);
    const int fd = connection.release();
    connections_.erase(found);
    table_.remove(id);

    std::optional<XpcRequest> request;
    if (payload) {
        request = decodeXpcRequest(*payload);
    } else {
        request.emplace();
        request->oversized = true;
    }
    if (!request || !handler_) {
        closeSocket(user, fd);
        return;
    }
    request->senderUserID = sender;
    XpcReplyHandle::Closing closing;
    if (closer_)
        closing = [closer = closer_, user](int socket) { closer->close(user, socket); };
    try {
        // Sent from the loop, a reply must not wait: a fresh connection's buffer holds a whole frame.
        handler_(std::move(*request), XpcReplyHandle(fd, 0, std::move(closing)));
    } catch (const std::exception& error) {
        logger_.error("XPC handler for %{public}s failed: %{public}s", serviceName_, error.what());
    }
}

void XpcListener::finishChecks() {
    drain(checkedFd_);
    std::deque<CheckResult> results;
    {
        const std::lock_guard lock(checkMutex_);
        results.swap(checkResults_);
    }
    for (const CheckResult& result : results) {
        const auto found = connections_.find(result.id);
        // Closed meanwhile: its deadline passed, or it hung up.
        if (found == connections_.end())
            continue;
        found->second.check.reset();
        watch(epollFd_, found->second.connection->descriptor(), result.id, EPOLLIN, EPOLL_CTL_MOD);
        conclude(result.id, result.verdict);
    }
}

}  // namespace zavrino::platform
