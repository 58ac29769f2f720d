#pragma once

#include <atomic>

namespace zavrino {

/// What a `CancellationSource` and its tokens share: a flag, and an eventfd that becomes readable when
/// the flag is set, so that a blocked `poll` wakes up. Thread-safe.
class CancellationState {
  public:
    /// Throws `std::system_error` when the eventfd cannot be created.
    CancellationState();
    ~CancellationState();
    CancellationState(const CancellationState&) = delete;
    CancellationState& operator=(const CancellationState&) = delete;

    void cancel();
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
    int descriptor() const { return eventDescriptor_; }

  private:
    std::atomic<bool> cancelled_{false};
    int eventDescriptor_;
};

}  // namespace zavrino
