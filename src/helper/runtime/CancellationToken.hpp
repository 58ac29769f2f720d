#pragma once

#include <memory>

namespace zavrino {

class CancellationState;

/// The receiving side of a cancellation: a blocked call (a command run, a turn in the serial queue, a
/// wait) looks at it to learn that its caller gave up. Copies share the state and any thread may use
/// them. A default-constructed token is never cancelled.
class CancellationToken {
  public:
    CancellationToken() = default;
    explicit CancellationToken(std::shared_ptr<const CancellationState> state) : state_(std::move(state)) {}

    bool isCancelled() const;

    /// A descriptor that becomes readable (POLLIN) once the token is cancelled and stays readable; -1 for a
    /// token that is never cancelled. It belongs to the token's state: never read it or close it.
    int descriptor() const;

    /// Throws `runtime::CancellationError` when cancelled.
    void throwIfCancelled() const;

    /// Blocks for `seconds` of continuous time (CLOCK_BOOTTIME, which counts system sleep). Throws
    /// `runtime::CancellationError` as soon as the token is cancelled, also when it already was.
    void waitFor(double seconds) const;

  private:
    std::shared_ptr<const CancellationState> state_;
};

}  // namespace zavrino
