#pragma once

#include "runtime/Error.hpp"

namespace zavrino::runtime {

/// Thrown inside a task that was cancelled, by `sleepFor`/`sleepUntil`, `checkCancellation` and
/// waits that end on cancellation. A spawned task that ends with it is not reported as an error.
class CancellationError : public Error {
  public:
    CancellationError() : Error("CancellationError()") {}
};

}  // namespace zavrino::runtime
