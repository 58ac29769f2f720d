#pragma once

#include <string>

#include "runtime/Error.hpp"

namespace zavrino {

/// A failure of the child-process runner itself, as opposed to a child that ran and failed. Whatever the
/// reason, the child (if one was started) has been ended and reaped by the time this is thrown.
class ChildProcessError : public Error {
  public:
    enum class Reason {
        /// The program could not be started (not found, not executable, no resources).
        startFailed,
        /// Standard output or standard error went over its limit.
        outputLimitExceeded,
        /// The child could not be watched or its output could not be read.
        watchFailed,
        /// The process that starts the children (see `CommandSpawner`) has ended; no child was started.
        spawnerGone,
    };

    ChildProcessError(Reason reason, std::string description)
        : Error(std::move(description)), reason_(reason) {}

    Reason reason() const { return reason_; }

  private:
    Reason reason_;
};

}  // namespace zavrino
