#pragma once

#include <systemd/sd-bus.h>

#include <string>
#include <string_view>

#include "runtime/Error.hpp"

namespace zavrino::platform {

/// A D-Bus call or connection that failed: the error's name ("org.freedesktop.DBus.Error.ServiceUnknown",
/// or "System.Error.<errno name>" when the failure was local) and its message.
class DBusError : public Error {
  public:
    DBusError(std::string name, std::string message);

    /// From the outcome of an sd-bus call: its error when it carries a name, else the negative errno
    /// `result`. `what` names the step ("Inhibit", "connect to the system bus").
    static DBusError from(const sd_bus_error* error, int result, std::string_view what);

    const std::string& name() const { return name_; }
    /// Nobody serves the name, or there is no bus at all: the facility is missing on this machine.
    bool serviceMissing() const;
    /// The service refused the caller.
    bool accessDenied() const;

  private:
    std::string name_;
};

}  // namespace zavrino::platform
