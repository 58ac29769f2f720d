#include "platform/xpc/XpcListener.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/FileSystem.hpp"
#include "platform/xpc/XpcSocket.hpp"

namespace zavrino::platform {

XpcListener::XpcListener(Paths paths, std::string serviceName, Logger logger, Options options)
    : paths_(std::move(paths)),
      serviceName_(std::move(serviceName)),
      logger_(std::move(logger)),
      options_(options) {}

XpcListener::XpcListener(Paths paths, std::string serviceName, Logger logger)
    : XpcListener(std::move(paths), std::move(serviceName), std::move(logger), Options{}) {}

XpcListener::~XpcListener() {
    invalidate();
}

void XpcListener::setConnectionCodeSigningRequirement(const std::string& requirement, CodeSigning verifier) {
    requirement_ = CodeRequirement::parse(requirement);
    if (!requirement_)
        throw CodeSigningError(CodeSigningError::Kind::invalidRequirement);
    verifier_ = std::move(verifier);
}

void XpcListener::setHandler(Handler handler) {
    handler_ = std::move(handler);
}

void XpcListener::resume() {
    auto path = xpc::socketPath(paths_, serviceName_);
    createDirectories(path.parent_path(), 0755);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof address.sun_path)
        throw FileError("bind", path, ENAMETOOLONG);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);

    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    if (::listen(listenFd_, static_cast<int>(options_.backlog)) != 0)
        throw FileError("listen", path, errno);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0)
        throw FileError("eventfd", path, errno);

    for (std::size_t i = 0; i < options_.workers; ++i)
        workers_.emplace_back([this] { workerLoop(); });
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void XpcListener::invalidate() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || listenFd_ < 0) {
            stopping_ = true;
            return;
        }
        stopping_ = true;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(stopFd_, &one, sizeof one);
    wake_.notify_all();
    if (acceptor_.joinable())
        acceptor_.join();
    for (auto& worker : workers_)
        worker.join();
    workers_.clear();
    for (int fd : pending_)
        ::close(fd);
    pending_.clear();
    ::close(listenFd_);
    ::close(stopFd_);
    listenFd_ = stopFd_ = -1;
}

void XpcListener::acceptLoop() {
    while (true) {
        pollfd items[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int n = ::poll(items, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            logger_.error("XPC listener for %{public}s stopped: %{public}s", serviceName_,
                          std::strerror(errno));
            return;
        }
        if (items[1].revents != 0)
            return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(mutex_);
        if (pending_.size() >= options_.backlog) {
            ::close(fd);
            continue;
        }
        pending_.push_back(fd);
        wake_.notify_one();
    }
}

void XpcListener::workerLoop() {
    while (true) {
        int fd = -1;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (stopping_)
                return;
            fd = pending_.front();
            pending_.pop_front();
        }
        serve(fd);
    }
}

void XpcListener::serve(int fd) {
    if (requirement_) {
        auto peer = xpc::peerOf(fd);
        auto executable = peer ? xpc::executableOf(peer->pid) : std::nullopt;
        bool accepted = false;
        if (executable) {
            try {
                verifier_->check(*executable, *requirement_);
                accepted = true;
            } catch (const CodeSigningError&) {
            }
        }
        if (!accepted) {
            // Nothing of the request has been read, and nothing about it is logged.
            logger_.info("Refused a client of %{public}s that does not satisfy the code requirement",
                         serviceName_);
            ::close(fd);
            return;
        }
    }
    auto payload = xpc::readFrame(fd, xpc::now() + options_.requestTimeoutSeconds);
    auto request = payload ? decodeXpcRequest(*payload) : std::nullopt;
    if (!request || !handler_) {
        ::close(fd);
        return;
    }
    handler_(std::move(*request), XpcReplyHandle(fd, options_.replyTimeoutSeconds));
}

}  // namespace zavrino::platform
