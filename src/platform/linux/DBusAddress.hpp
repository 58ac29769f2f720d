#pragma once

#include <string>

namespace zavrino::platform {

/// Which bus a connection goes to: the system bus or the person's session bus, at its standard address
/// (which DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS may name) or at an explicit one, as a test's
/// private bus has.
struct DBusAddress {
    enum class Bus { system, session };

    Bus bus = Bus::system;
    /// "unix:path=…"; empty for the standard address of `bus`.
    std::string address;

    static DBusAddress system() { return DBusAddress{Bus::system, {}}; }
    static DBusAddress session() { return DBusAddress{Bus::session, {}}; }

    /// "the system bus", "the session bus", or the explicit address.
    std::string describe() const;

    friend bool operator==(const DBusAddress&, const DBusAddress&) = default;
};

}  // namespace zavrino::platform
