#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <type_traits>

#include "helper/runtime/CancellationToken.hpp"

namespace zavrino {

/// Runs whole operations one after another, in the order their callers arrived, each to its very end
/// (waits included) before the next starts. A fair hand-off: when an operation ends, the queue passes
/// straight to the oldest waiting caller, so a caller arriving at that moment queues behind it.
///
/// Blocking and thread-safe: `run` may be called from any number of threads; each operation runs on
/// its caller's thread while the others wait.
class SerialOperationQueue {
  public:
    SerialOperationQueue() = default;
    SerialOperationQueue(const SerialOperationQueue&) = delete;
    SerialOperationQueue& operator=(const SerialOperationQueue&) = delete;

    /// Waits for the caller's turn, runs `operation` and gives back its result or lets its exception
    /// through; either way the queue passes on. When `cancellation` has fired by the time the turn comes,
    /// the operation does not run: the queue passes on at once and this throws
    /// `runtime::CancellationError`. Cancellation does not end the wait early.
    template <typename Operation>
    std::invoke_result_t<Operation&> run(Operation operation, const CancellationToken& cancellation = {}) {
        Turn turn(*this, cancellation);
        return operation();
    }

    /// Whether an operation (or a cancelled caller about to pass on) holds the queue.
    bool occupied() const;
    /// Callers waiting for their turn.
    std::size_t waiting() const;

  private:
    struct Waiter {
        std::condition_variable resumed;
        bool owner = false;
    };

    /// Holds the queue from construction to destruction.
    class Turn {
      public:
        Turn(SerialOperationQueue& queue, const CancellationToken& cancellation);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

      private:
        SerialOperationQueue& queue_;
    };

    void acquire();
    void release();

    mutable std::mutex mutex_;
    bool occupied_ = false;
    /// Waiting callers, oldest first; not empty only while occupied.
    std::deque<Waiter*> waiters_;
};

}  // namespace zavrino
