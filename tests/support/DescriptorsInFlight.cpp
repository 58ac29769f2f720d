/*
 * Queues copies of one /dev/null descriptor in a socket pair and keeps the receiving end open, so
 * they stay in flight until the object is destroyed.
 */
#include "DescriptorsInFlight.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "DescriptorPassing.hpp"

namespace zavrino::testing {

DescriptorsInFlight::DescriptorsInFlight(std::size_t count) {
    if (count == 0)
        return;
    const platform::FileDescriptor null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int ends[2];
    if (null.get() < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::runtime_error("cannot make a pair to put descriptors in flight in");
    holder_ = platform::FileDescriptor(ends[0]);
    const platform::FileDescriptor sender(ends[1]);
    // The kernel takes at most 253 in one message.
    for (std::size_t sent = 0; sent < count;) {
        // A count of 600 goes out as 250, 250 and 100.
        const std::size_t now = std::min<std::size_t>(count - sent, 250);
        // Each message carries one byte, because a stream socket passes descriptors only along
        // with data.
        if (!sendWithDescriptors(sender.get(), "x", std::vector<int>(now, null.get())))
            throw std::runtime_error("cannot put more descriptors in flight");
        sent += now;
    }
}

}  // namespace zavrino::testing
