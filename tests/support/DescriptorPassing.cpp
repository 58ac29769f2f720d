/*
 * Builds length-prefixed frames and sends bytes together with open descriptors over a Unix socket.
 */
#include "DescriptorPassing.hpp"

#include <sys/socket.h>

#include <cstring>

namespace zavrino::testing {

std::string framed(std::string_view payload) {
    std::string frame(4, '\0');
    // A payload of 258 bytes gets the prefix 0, 0, 1, 2.
    for (std::size_t i = 0; i < 4; ++i)
        frame[i] = static_cast<char>((payload.size() >> (8 * (3 - i))) & 0xff);
    frame += payload;
    return frame;
}

bool sendWithDescriptors(int fd, std::string_view bytes, const std::vector<int>& descriptors, int flags) {
    std::string data(bytes);
    iovec part{data.data(), data.size()};
    // CMSG_SPACE counts the trailing padding the buffer needs; cmsg_len below takes CMSG_LEN,
    // which leaves it out.
    std::vector<char> control(CMSG_SPACE(descriptors.size() * sizeof(int)));
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* item = CMSG_FIRSTHDR(&message);
    item->cmsg_level = SOL_SOCKET;
    item->cmsg_type = SCM_RIGHTS;
    item->cmsg_len = CMSG_LEN(descriptors.size() * sizeof(int));
    std::memcpy(CMSG_DATA(item), descriptors.data(), descriptors.size() * sizeof(int));
    // MSG_NOSIGNAL turns a closed peer into a false result instead of SIGPIPE; a partial send is
    // false too.
    return ::sendmsg(fd, &message, MSG_NOSIGNAL | flags) == static_cast<ssize_t>(data.size());
}

}  // namespace zavrino::testing
