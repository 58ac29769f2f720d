/*
 * Keeps an inhibitor lock as a file descriptor of its own, copied from a D-Bus reply and closed on
 * release.
 */
#include "platform/linux/InhibitorLock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/DBusError.hpp"

namespace zavrino::platform {

InhibitorLock InhibitorLock::fromReply(sd_bus_message* reply) {
    int received = -1;
    const int result = sd_bus_message_read(reply, "h", &received);
    if (result < 0)
        throw DBusError::from(nullptr, result, "Inhibit reply");
    // The copy outlives the reply. Close-on-exec keeps executed programs from inheriting the lock
    // and prolonging it, and the minimum of 3 stays clear of the standard streams.
    const int fd = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        throw DBusError::from(nullptr, -errno, "keep the inhibitor lock");
    return InhibitorLock(fd);
}

InhibitorLock& InhibitorLock::operator=(InhibitorLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void InhibitorLock::release() noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace zavrino::platform
