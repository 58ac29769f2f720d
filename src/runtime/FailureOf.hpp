#pragma once

#include <exception>

#include "runtime/Task.hpp"

namespace zavrino::runtime {

/// Runs `task` to its end and answers the error it ended with, or null when it succeeded: for callers
/// that act on a failure after awaiting (no `co_await` may stand in a `catch` block).
Task<std::exception_ptr> failureOf(Task<void> task);

}  // namespace zavrino::runtime
