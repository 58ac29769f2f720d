#pragma once

#include <string>

namespace zavrino {

/// How a child process ended: a normal exit with its status, or death by a signal with its number.
struct ProcessTermination {
    enum class Kind { exited, signaled };

    Kind kind = Kind::exited;
    int number = 0;

    /// From a status reported by waitpid.
    static ProcessTermination fromWaitStatus(int status);

    /// "exited(N)" or "signaled(N)".
    std::string text() const;
    /// Exited with status 0.
    bool succeeded() const { return kind == Kind::exited && number == 0; }

    bool operator==(const ProcessTermination&) const = default;
};

}  // namespace zavrino
