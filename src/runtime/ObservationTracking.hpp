#pragma once

#include <functional>

#include "runtime/Subscription.hpp"

namespace zavrino::runtime {

class ObservableCore;

/// Runs `apply` now and tracks every `Observable` it reads. On the first real change of any of
/// them, `onChange` is called once, on the observables' executor on a later turn; the tracking
/// then ends, and a caller that wants to keep watching tracks again (typically from `onChange`).
/// Dropping the returned subscription ends the tracking: `onChange` is then never called, not even
/// for a change already posted. When `apply` reads nothing, nothing is tracked.
/// Exceptions from `apply` propagate (nothing is tracked). Executor's thread only.
Subscription withObservationTracking(const std::function<void()>& apply, std::function<void()> onChange);

namespace detail {
/// Called by every observable read.
void recordObservableRead(ObservableCore& core);
}  // namespace detail

}  // namespace zavrino::runtime
