/*
 * Turns the outcome of an sd-bus call into one exception whose name is either the D-Bus error name
 * or, for a local failure, one built from the errno. The two predicates sort failures by that name
 * alone, so a spelling changed in errnoName has to change in them as well.
 */
#include "platform/linux/DBusError.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>

namespace zavrino::platform {

namespace {

std::string errnoName(int code) {
    switch (code) {
        case ENOENT:
            return "System.Error.ENOENT";
        case ECONNREFUSED:
            return "System.Error.ECONNREFUSED";
        case ETIMEDOUT:
            return "System.Error.ETIMEDOUT";
        case EACCES:
            return "System.Error.EACCES";
        case EPERM:
            return "System.Error.EPERM";
        case ENOTCONN:
            return "System.Error.ENOTCONN";
        case ECONNRESET:
            return "System.Error.ECONNRESET";
        default:
            // A code without a case keeps its number: 5 gives "System.Error.errno5", which neither
            // predicate matches.
            return "System.Error.errno" + std::to_string(code);
    }
}

}  // namespace

DBusError::DBusError(std::string name, std::string message)
    : Error(name + ": " + message), name_(std::move(name)) {}

DBusError DBusError::from(const sd_bus_error* error, int result, std::string_view what) {
    if (error != nullptr && sd_bus_error_is_set(error)) {
        return DBusError(error->name, std::string(what) + ": " + (error->message ? error->message : ""));
    }
    // sd-bus reports failures as negative errno values, so -111 becomes 111 (ECONNREFUSED). A
    // result that is not negative holds no errno and falls back to EIO.
    const int code = result < 0 ? -result : EIO;
    return DBusError(errnoName(code), std::string(what) + ": " + std::strerror(code));
}

bool DBusError::serviceMissing() const {
    return name_ == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           name_ == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
           name_ == "org.freedesktop.DBus.Error.UnknownObject" || name_ == "System.Error.ENOENT" ||
           name_ == "System.Error.ECONNREFUSED" || name_ == "System.Error.ENOTCONN" ||
           name_ == "System.Error.ECONNRESET";
}

bool DBusError::accessDenied() const {
    return name_ == "org.freedesktop.DBus.Error.AccessDenied" ||
           name_ == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired" ||
           name_ == "System.Error.EACCES" || name_ == "System.Error.EPERM";
}

}  // namespace zavrino::platform
