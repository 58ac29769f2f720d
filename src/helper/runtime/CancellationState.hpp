#pragma once

#include <atomic>

namespace zavrino {

/// What a `CancellationSource` and its tokens share: a flag, and an eventfd that becomes readable when
/// the flag is set, so that a blocked `poll` wakes up. Or, made to watch a descriptor of the caller's,
/// a state that counts as cancelled once that descriptor is readable (a message has come on it, or its
/// peer has gone): the way another process cancels. Thread-safe.
class CancellationState {
  public:
    /// A descriptor that stays the caller's and must outlive the state.
    struct Watched {
        int descriptor;
    };

    /// Throws `std::system_error` when the eventfd cannot be created.
    CancellationState();
    explicit CancellationState(Watched watched);
    ~CancellationState();
    CancellationState(const CancellationState&) = delete;
    CancellationState& operator=(const CancellationState&) = delete;

    /// Sets the flag and wakes the waiters (those of a watching state wake with its descriptor).
    void cancel();
    bool isCancelled() const;
    int descriptor() const { return eventDescriptor_; }

  private:
    std::atomic<bool> cancelled_{false};
    int eventDescriptor_;
    bool watching_ = false;
};

}  // namespace zavrino
