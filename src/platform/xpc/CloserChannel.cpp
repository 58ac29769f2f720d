/*
 * Moves one fixed-size message at a time over a socket, with at most one file descriptor handed to
 * the caller alongside it as SCM_RIGHTS control data. Sending answers 0 or an errno value;
 * receiving answers 1 for a message, 0 when none is waiting and -1 when the channel has ended or
 * failed. Both retry calls interrupted by a signal.
 */
#include "platform/xpc/CloserChannel.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace zavrino::platform {

int CloserChannel::send(int channel, const Message& message, int passed) {
    iovec data{const_cast<Message*>(&message), sizeof message};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    // A negative `passed` means no descriptor, and the header then carries no control data.
    if (passed >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &passed, sizeof passed);
    }
    while (true) {
        // Does not block: a full socket buffer comes back as EAGAIN, and a closed peer as an error
        // instead of SIGPIPE.
        if (::sendmsg(channel, &header, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

int CloserChannel::receive(int channel, Message& message, FileDescriptor* passed, bool wait) {
    bool reset = false;
    while (true) {
        iovec data{&message, sizeof message};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        // Rebuilt each round because recvmsg overwrites the header's control length.
        msghdr header{};
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t count = ::recvmsg(channel, &header, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            // A peer that went with something of this side's unread says so before what it sent last
            // (an idle closing process's farewell crossing an offer): that is read first.
            if (errno == ECONNRESET && !reset) {
                reset = true;
                continue;
            }
            // After a reset, an empty queue means the channel has ended, so it gives -1 and not 0.
            return !reset && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        }
        for (cmsghdr* rights = CMSG_FIRSTHDR(&header); rights != nullptr;
             rights = CMSG_NXTHDR(&header, rights)) {
            if (rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS)
                continue;
            // A control length of CMSG_LEN(8) with 4-byte ints gives 2 descriptors. Alignment
            // padding can leave room for a second one, so those not handed to the caller are
            // closed to avoid a leak.
            const std::size_t count = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(rights) + i * sizeof(int), sizeof fd);
                if (passed != nullptr && i == 0)
                    *passed = FileDescriptor(fd);
                else
                    ::close(fd);
            }
        }
        if (count == static_cast<ssize_t>(sizeof message))
            return 1;
        if (count == 0)
            return -1;
    }
}

}  // namespace zavrino::platform
