/*
 * Opens an sd-bus connection, owns its handle and turns negative sd-bus results into DBusError.
 * The handle moves between objects, leaving null behind, and is flushed and closed by its last
 * owner.
 */
#include "platform/linux/DBusConnection.hpp"

#include <cmath>

#include "runtime/Numeric.hpp"

namespace zavrino::platform {

DBusConnection DBusConnection::open(const DBusAddress& address, double callTimeoutSeconds) {
    sd_bus* bus = nullptr;
    int result = 0;
    if (address.address.empty()) {
        result = address.bus == DBusAddress::Bus::system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
    } else {
        result = sd_bus_new(&bus);
        if (result >= 0)
            result = sd_bus_set_address(bus, address.address.c_str());
        // These settings must precede the start. Being a bus client makes sd-bus greet the message
        // bus and obtain a unique name.
        if (result >= 0)
            result = sd_bus_set_bus_client(bus, 1);
        if (result >= 0)
            result = sd_bus_negotiate_fds(bus, 1);
        if (result >= 0)
            result = sd_bus_start(bus);
    }
    if (result < 0) {
        // Accepts null, which is what bus still holds if nothing was created.
        sd_bus_unref(bus);
        throw DBusError::from(nullptr, result, "connect to " + address.describe());
    }
    DBusConnection connection(bus);
    // sd-bus counts in microseconds: 2.5 seconds become 2500000.
    sd_bus_set_method_call_timeout(
        bus, runtime::clampedWhole<std::uint64_t>(std::round(callTimeoutSeconds * 1e6)));
    return connection;
}

DBusConnection& DBusConnection::operator=(DBusConnection&& other) noexcept {
    if (this != &other) {
        sd_bus_flush_close_unref(bus_);
        bus_ = std::exchange(other.bus_, nullptr);
    }
    return *this;
}

DBusConnection::~DBusConnection() {
    sd_bus_flush_close_unref(bus_);
}

bool DBusConnection::isOpen() const {
    return bus_ != nullptr && sd_bus_is_open(bus_) > 0;
}

bool DBusConnection::hasOwner(const char* name) {
    DBusMessage reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", "s", name);
    // An int, not a bool, because sd-bus stores a "b" value as a full int.
    int owned = 0;
    const int result = sd_bus_message_read(reply.get(), "b", &owned);
    if (result < 0)
        throw DBusError::from(nullptr, result, "NameHasOwner");
    return owned != 0;
}

// The exception is built before the error is freed, since freeing clears the name and message it
// is built from.
void DBusConnection::fail(sd_bus_error* error, int result, const char* what) {
    DBusError failure = DBusError::from(error, result, what);
    sd_bus_error_free(error);
    throw failure;
}

}  // namespace zavrino::platform
