#pragma once

#include <string>
#include <utility>

#include "platform/linux/DBusConnection.hpp"

namespace zavrino::platform {

/// A systemd-logind inhibitor lock: the descriptor that logind's Inhibit hands out. The lock holds while
/// the descriptor is open; releasing (or destroying, or the process ending) closes it. Move-only.
class InhibitorLock {
  public:
    static constexpr const char* kLogind = "org.freedesktop.login1";
    static constexpr const char* kPath = "/org/freedesktop/login1";
    static constexpr const char* kManager = "org.freedesktop.login1.Manager";

    InhibitorLock() = default;
    /// Asks logind on `systemBus` for a lock on `what` ("sleep", "sleep:idle", …) in `mode` ("block" or
    /// "delay"), by `who` for `why`. Throws `DBusError`.
    static InhibitorLock take(DBusConnection& systemBus, const std::string& what, const std::string& who,
                              const std::string& why, const std::string& mode);

    ~InhibitorLock() { release(); }
    InhibitorLock(InhibitorLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InhibitorLock& operator=(InhibitorLock&& other) noexcept;
    InhibitorLock(const InhibitorLock&) = delete;
    InhibitorLock& operator=(const InhibitorLock&) = delete;

    bool held() const { return fd_ >= 0; }
    void release() noexcept;

  private:
    explicit InhibitorLock(int fd) : fd_(fd) {}

    int fd_ = -1;
};

}  // namespace zavrino::platform
