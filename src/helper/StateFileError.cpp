/*
 * Builds errors that carry an errno value as their code and its system text as description.
 */
#include "helper/StateFileError.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace zavrino {

StateFileError::StateFileError(int code) : Error(std::strerror(code)), code_(code) {}

StateFileError StateFileError::validationFailed() {
    return StateFileError(EPERM);
}

}  // namespace zavrino
