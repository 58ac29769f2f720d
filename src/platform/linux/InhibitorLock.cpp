#include "platform/linux/InhibitorLock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zavrino::platform {

InhibitorLock InhibitorLock::take(DBusConnection& systemBus, const std::string& what, const std::string& who,
                                  const std::string& why, const std::string& mode) {
    DBusMessage reply = systemBus.call(kLogind, kPath, kManager, "Inhibit", "ssss", what.c_str(), who.c_str(),
                                       why.c_str(), mode.c_str());
    int received = -1;
    const int result = sd_bus_message_read(reply.get(), "h", &received);
    if (result < 0)
        throw DBusError::from(nullptr, result, "Inhibit reply");
    // The reply owns its descriptor; the lock lives as long as our own copy.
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
