#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "runtime/Executor.hpp"
#include "runtime/Subscription.hpp"

namespace zavrino::runtime {

/// The part of an `Observable` that does not depend on the value's type: its executor, the
/// observers of its changes, and the report of reads to the observation-tracking scope.
/// Used on the executor's thread only.
class ObservableCore : public std::enable_shared_from_this<ObservableCore> {
  public:
    explicit ObservableCore(Executor& executor) : executor_(executor) {}
    ObservableCore(const ObservableCore&) = delete;
    ObservableCore& operator=(const ObservableCore&) = delete;

    Executor& executor() const { return executor_; }

    /// Calls `changed` synchronously, inside the write, after each real change, until the returned
    /// subscription ends. Observers post whatever they deliver.
    Subscription observe(std::function<void()> changed);
    /// Tells every observer that the value changed.
    void didChange();
    /// Records the read in the observation-tracking scope running on this thread, if any.
    void didRead();

  private:
    struct Observer {
        std::function<void()> changed;
        bool active = true;
    };

    Executor& executor_;
    std::vector<std::shared_ptr<Observer>> observers_;
};

}  // namespace zavrino::runtime
