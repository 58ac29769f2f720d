/*
 * Drops the held sd-bus reference when its owner is destroyed, assigned to or refilled, relying on
 * sd_bus_message_unref to accept null for an empty owner.
 */
#include "platform/linux/DBusMessage.hpp"

#include <systemd/sd-bus.h>

namespace zavrino::platform {

DBusMessage::~DBusMessage() {
    sd_bus_message_unref(message_);
}

DBusMessage& DBusMessage::operator=(DBusMessage&& other) noexcept {
    if (this != &other) {
        sd_bus_message_unref(message_);
        message_ = std::exchange(other.message_, nullptr);
    }
    return *this;
}

sd_bus_message** DBusMessage::out() {
    sd_bus_message_unref(message_);
    message_ = nullptr;
    return &message_;
}

}  // namespace zavrino::platform
