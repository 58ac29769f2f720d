/*
 * Builds a loopback connection within one object and stuffs it until nothing more fits. The
 * constructor listens, connects, accepts the peer, fills the send queue and turns lingering on, in
 * that order; a failing step closes what is open and throws.
 */
#include "LingeringSocket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zavrino::testing {

LingeringSocket::LingeringSocket(int seconds) {
    // The message is built before closing, which may change errno. Closing is done by hand because
    // a constructor that throws runs no destructor.
    const auto fail = [this](const char* step) {
        const std::string reason = std::string("lingering socket: ") + step + ": " + std::strerror(errno);
        closeAll();
        throw std::runtime_error(reason);
    };
    listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Small buffers fill at once; the peer takes its receiving one from the listening socket.
    const int small = 4096;
    ::setsockopt(listening_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The port stays 0, so the kernel picks a free one; getsockname then writes it into `address`
    // for the connect below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening_, 1) != 0 ||
        ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("listen");
    }
    // Non-blocking, so that the filling loop ends with an error when the queue is full instead of
    // hanging.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
        fail("connect");
    pollfd connected{fd_, POLLOUT, 0};
    if (::poll(&connected, 1, 5000) != 1)
        fail("connect");
    peer_ = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer_ < 0)
        fail("accept");
    const std::string filler(65536, 'x');
    std::size_t queued = 0;
    ssize_t sent;
    while ((sent = ::send(fd_, filler.data(), filler.size(), MSG_NOSIGNAL)) > 0)
        queued += static_cast<std::size_t>(sent);
    // The 1 turns lingering on. Without queued data a close would have nothing to wait for.
    const linger lingering{1, seconds};
    if (queued == 0 || ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering) != 0)
        fail("fill");
}

LingeringSocket::~LingeringSocket() {
    closeAll();
}

void LingeringSocket::closeAll() {
    // The peer goes first, so that a close of this object's own reference does not wait.
    for (int* fd : {&peer_, &listening_, &fd_}) {
        // Descriptors already closed are -1 and skipped, so this may follow `close` or a partly
        // finished constructor.
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void LingeringSocket::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace zavrino::testing
