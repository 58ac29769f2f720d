#pragma once

#include <systemd/sd-bus.h>

#include <utility>

namespace zavrino::platform {

/// Owns one reference to an sd-bus message (a reply, a signal). Move-only.
class DBusMessage {
  public:
    DBusMessage() = default;
    /// Takes over the reference the caller holds.
    explicit DBusMessage(sd_bus_message* message) : message_(message) {}
    ~DBusMessage();
    DBusMessage(DBusMessage&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
    DBusMessage& operator=(DBusMessage&& other) noexcept;
    DBusMessage(const DBusMessage&) = delete;
    DBusMessage& operator=(const DBusMessage&) = delete;

    sd_bus_message* get() const { return message_; }
    /// Where sd-bus writes a new message's reference.
    sd_bus_message** out();

  private:
    sd_bus_message* message_ = nullptr;
};

}  // namespace zavrino::platform
