/*
 * Builds the log form of a client error from its reason.
 */
#include "app/lidwake/LidPowerClientError.hpp"

namespace zavrino {

std::string LidPowerClientError::debugDescription() const {
    return "LidPowerClientError(reason: \"" + reason_ + "\")";
}

}  // namespace zavrino
