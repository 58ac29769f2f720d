#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/linux/DBusAddress.hpp"
#include "platform/linux/DBusError.hpp"
#include "platform/linux/DBusMessage.hpp"

namespace zavrino::platform {

/// One client connection to a bus, through sd-bus. Calls block for at most the connection's call
/// time-out. Not thread-safe: one thread at a time uses a connection. Move-only; closing flushes what is
/// still queued.
class DBusConnection {
  public:
    static constexpr double kDefaultCallTimeout = 5;

    /// Connects and says hello. Throws `DBusError` (no bus at that address, refused).
    static DBusConnection open(const DBusAddress& address, double callTimeoutSeconds = kDefaultCallTimeout);

    DBusConnection(DBusConnection&& other) noexcept : bus_(std::exchange(other.bus_, nullptr)) {}
    DBusConnection& operator=(DBusConnection&& other) noexcept;
    DBusConnection(const DBusConnection&) = delete;
    DBusConnection& operator=(const DBusConnection&) = delete;
    ~DBusConnection();

    sd_bus* get() const { return bus_; }
    /// Still connected (the bus did not go away).
    bool isOpen() const;

    /// Calls a method with arguments in sd-bus's type notation ("ssss", "as", …) and answers the reply.
    /// Throws `DBusError`.
    template <class... Arguments>
    DBusMessage call(const char* destination, const char* path, const char* interface, const char* member,
                     const char* types, Arguments... arguments) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        DBusMessage reply;
        const int result = sd_bus_call_method(bus_, destination, path, interface, member, &error, reply.out(),
                                              types, arguments...);
        if (result < 0)
            fail(&error, result, member);
        return reply;
    }

    /// A property of a trivial type: 'b' (written to an int), 'd', 'u', 'x', …. Throws `DBusError`, also
    /// when the property has another type.
    template <class Value>
    Value property(const char* destination, const char* path, const char* interface, const char* member,
                   char type) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        Value value{};
        const int result =
            sd_bus_get_property_trivial(bus_, destination, path, interface, member, &error, type, &value);
        if (result < 0)
            fail(&error, result, member);
        return value;
    }

    /// Whether somebody owns `name` on the bus now. Throws `DBusError`.
    bool hasOwner(const char* name);

  private:
    explicit DBusConnection(sd_bus* bus) : bus_(bus) {}
    /// Frees `error` and throws it as a `DBusError`.
    [[noreturn]] static void fail(sd_bus_error* error, int result, const char* what);

    sd_bus* bus_ = nullptr;
};

}  // namespace zavrino::platform
