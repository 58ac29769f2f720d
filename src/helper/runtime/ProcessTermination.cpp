/*
 * Turns a wait status into a kind and a number: on Linux 256 gives "exited(1)" and 9 gives
 * "signaled(9)".
 */
#include "helper/runtime/ProcessTermination.hpp"

#include <sys/wait.h>

namespace zavrino {

ProcessTermination ProcessTermination::fromWaitStatus(int status) {
    if (WIFSIGNALED(status))
        return {Kind::signaled, WTERMSIG(status)};
    return {Kind::exited, WEXITSTATUS(status)};
}

std::string ProcessTermination::text() const {
    return (kind == Kind::exited ? "exited(" : "signaled(") + std::to_string(number) + ")";
}

}  // namespace zavrino
