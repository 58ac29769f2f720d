/*
 * Names a bus for messages, preferring an explicit address over its kind.
 */
#include "platform/linux/DBusAddress.hpp"

namespace zavrino::platform {

std::string DBusAddress::describe() const {
    if (!address.empty())
        return address;
    return bus == Bus::system ? "the system bus" : "the session bus";
}

}  // namespace zavrino::platform
