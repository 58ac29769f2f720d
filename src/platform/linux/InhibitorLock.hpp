#pragma once

#include <systemd/sd-bus.h>

#include <utility>

namespace zavrino::platform {

/// A systemd-logind inhibitor lock: the descriptor that logind's Inhibit hands out. The lock holds while
/// the descriptor is open; releasing (or destroying, or the process ending) closes it. Move-only.
class InhibitorLock {
  public:
    static constexpr const char* kLogind = "org.freedesktop.login1";
    static constexpr const char* kPath = "/org/freedesktop/login1";
    static constexpr const char* kManager = "org.freedesktop.login1.Manager";

    InhibitorLock() = default;
    /// Keeps the lock that an answer to Inhibit carries (the answer still owns, and closes, its own
    /// descriptor). Throws `DBusError`.
    static InhibitorLock fromReply(sd_bus_message* reply);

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
