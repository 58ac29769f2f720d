#pragma once

#include <cstdint>
#include <string>

namespace zavrino {

/// What a command that ran to its end did. A non-zero exit or a death by signal is a result like any
/// other: `succeeded` says which, and the caller decides.
struct CommandResult {
    std::int32_t processID = 0;
    /// The process that started the child and reaped it.
    std::int32_t parentProcessID = 0;
    /// The child exited normally with status 0.
    bool succeeded = false;
    /// "exited(N)" for a normal exit with status N, "signaled(N)" for a child ended by signal N.
    std::string termination;
    std::string standardOutput;
    std::string standardError;

    bool operator==(const CommandResult&) const = default;
};

}  // namespace zavrino
