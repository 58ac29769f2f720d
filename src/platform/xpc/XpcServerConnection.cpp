#include "platform/xpc/XpcServerConnection.hpp"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/xpc/XpcSocket.hpp"

namespace zavrino::platform {

namespace {

/// This C library's headers predate the pidfd a socket can hand over with a message's credentials
/// (Linux 6.5).
constexpr int kPidfdMessage = 4;  // SCM_PIDFD

/// Most bytes one call reads, so that one connection sending a huge frame takes turns with the others.
constexpr std::size_t kReadBudget = 256 * 1024;
constexpr std::size_t kChallengeBytes = 32;

double bootSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

/// Whether two pidfds stand for one process. Where pidfds have inodes of their own (Linux 6.9), each
/// process has one; elsewhere they all share one, and this tells nothing.
bool sameProcess(int a, int b) {
    struct stat first {
    }, second{};
    if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0)
        return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

std::size_t XpcServerConnection::Frame::wanted() const {
    if (headerRead < sizeof header)
        return sizeof header - headerRead;
    return static_cast<std::size_t>(std::min<std::uint64_t>(length - bodyRead, kReadBudget));
}

XpcServerConnection::XpcServerConnection(int fd, bool pidfdsPassed) : fd_(fd), pidfdsPassed_(pidfdsPassed) {
    // Urgent data is read in line with the rest: passed over, it is discarded by the read that meets it,
    // descriptors and all, in the reading thread.
    const int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
}

bool XpcServerConnection::acceptSender(pid_t pid, uid_t uid, int pidfd, double receivedAt) {
    // A pidfd received here is closed on every way out unless it becomes the pin.
    FileDescriptor received(pidfd);
    // No credentials (a part sent by nobody the kernel could name) is no sender.
    if (pid <= 0)
        return false;
    if (!sender_) {
        if (pidfdsPassed_) {
            if (pidfd < 0)
                return false;
            sender_.emplace(pid, received.release());
        } else {
            sender_ = PinnedProcess::open(pid, receivedAt);
        }
        senderUserID_ = uid;
        return sender_.has_value();
    }
    if (pid != sender_->pid() || uid != senderUserID_)
        return false;
    return pidfd < 0 || sameProcess(pidfd, sender_->descriptor());
}

XpcServerConnection::Received XpcServerConnection::receive(Frame& frame) {
    char discard[16384];
    char* into;
    std::size_t room = frame.wanted();
    if (frame.headerRead < sizeof frame.header) {
        into = reinterpret_cast<char*>(frame.header) + frame.headerRead;
    } else if (frame.oversized) {
        room = std::min(room, sizeof discard);
        into = discard;
    } else {
        into = frame.body.data() + frame.bodyRead;
    }
    // Looked at before it is taken: a message that carries descriptors is never taken off the socket
    // here. Taken, its descriptors would be this thread's to close (those that do not fit, the kernel
    // closes in it), and the last close of one can wait as long as its sender likes; left where they
    // are, they go with the socket, which the listener closes where that holds up no one else. Only the
    // credentials are given room, so that anything more reads as truncated and nothing of it is opened
    // here; the pidfd is asked for when the message is taken.
    if (pidfdsPassed_ && !xpc::passPidfds(fd_.get(), false))
        return Received::failed;
    iovec part{into, room};
    alignas(cmsghdr) char credentialsOnly[CMSG_SPACE(sizeof(ucred))];
    msghdr look{};
    look.msg_iov = &part;
    look.msg_iovlen = 1;
    look.msg_control = credentialsOnly;
    look.msg_controllen = sizeof credentialsOnly;
    ssize_t count;
    while ((count = ::recvmsg(fd_.get(), &look, MSG_PEEK | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    if (count < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? Received::wouldBlock : Received::failed;
    // Descriptors are no part of this exchange, and a peer that passes any has broken it.
    if (count == 0 || (look.msg_flags & MSG_CTRUNC) != 0)
        return Received::failed;
    if (pidfdsPassed_ && !xpc::passPidfds(fd_.get(), true))
        return Received::failed;

    // What was looked at, now taken.
    part.iov_len = static_cast<std::size_t>(count);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    while ((count = ::recvmsg(fd_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (count < 0)
        return Received::failed;
    const double receivedAt = bootSeconds();

    pid_t pid = 0;
    uid_t uid = 0;
    int pidfd = -1;
    bool unexpected = (message.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != SOL_SOCKET)
            continue;
        const std::size_t size = item->cmsg_len - CMSG_LEN(0);
        if (item->cmsg_type == SCM_CREDENTIALS && size >= sizeof(ucred)) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(item), sizeof credentials);
            pid = credentials.pid;
            uid = credentials.uid;
        } else if (item->cmsg_type == kPidfdMessage && size >= sizeof(int) && pidfd < 0) {
            std::memcpy(&pidfd, CMSG_DATA(item), sizeof pidfd);
        } else {
            unexpected = true;
        }
    }
    if (count == 0 || unexpected) {
        if (pidfd >= 0)
            ::close(pidfd);
        return Received::failed;
    }
    if (!acceptSender(pid, uid, pidfd, receivedAt))
        return Received::failed;

    const auto size = static_cast<std::size_t>(count);
    if (frame.headerRead < sizeof frame.header) {
        frame.headerRead += size;
        if (frame.headerRead == sizeof frame.header) {
            frame.length = (std::uint64_t{frame.header[0]} << 24) | (std::uint64_t{frame.header[1]} << 16) |
                           (std::uint64_t{frame.header[2]} << 8) | std::uint64_t{frame.header[3]};
            // The length is checked before anything is allocated for it.
            frame.oversized = frame.length > xpc::kXpcMaxFrameBytes;
            if (!frame.oversized)
                frame.body.resize(static_cast<std::size_t>(frame.length));
        }
    } else {
        frame.bodyRead += size;
    }
    return Received::some;
}

XpcServerConnection::Progress XpcServerConnection::read() {
    Frame* frame = nullptr;
    if (stage_ == Stage::request)
        frame = &request_;
    else if (stage_ == Stage::challenged)
        frame = &confirmation_;
    else
        return Progress::waiting;

    std::size_t budget = kReadBudget;
    while (!frame->complete()) {
        if (budget == 0)
            return Progress::waiting;
        const std::uint64_t before = frame->headerRead + frame->bodyRead;
        const Received received = receive(*frame);
        if (received == Received::failed)
            return Progress::failed;
        if (received == Received::wouldBlock)
            return Progress::waiting;
        const std::uint64_t read = frame->headerRead + frame->bodyRead - before;
        budget -= std::min<std::uint64_t>(read, budget);
        // An answer to the challenge of another length is no answer; it is not read further.
        if (frame == &confirmation_ && frame->headerRead == sizeof frame->header &&
            frame->length != challenge_.size()) {
            return Progress::failed;
        }
    }
    if (stage_ == Stage::request) {
        stage_ = Stage::checking;
        return Progress::requestArrived;
    }
    if (confirmation_.body != challenge_ || !sender_->alive())
        return Progress::failed;
    stage_ = Stage::confirmed;
    return Progress::confirmed;
}

bool XpcServerConnection::challenge() {
    challenge_.resize(kChallengeBytes);
    std::size_t filled = 0;
    while (filled < challenge_.size()) {
        const ssize_t count = ::getrandom(challenge_.data() + filled, challenge_.size() - filled, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        filled += static_cast<std::size_t>(count);
    }
    stage_ = Stage::challenged;
    // A fresh connection's send buffer holds a small frame whole: no waiting.
    return xpc::writeFrame(fd_.get(), challenge_, 0);
}

std::optional<std::string> XpcServerConnection::takeRequest() {
    if (request_.oversized)
        return std::nullopt;
    return std::move(request_.body);
}

}  // namespace zavrino::platform
