#pragma once

#include <functional>
#include <memory>

#include "foundation/NoticeSubscription.hpp"
#include "platform/PowerSources.hpp"
#include "runtime/Executor.hpp"

namespace zavrino {

/// Tells a tab on the executor's thread that the power sources may have changed (mains or battery
/// power, a new level, a battery come or gone), from `start` until `stop`, so that what it shows of
/// them follows while it is on screen. A notice that arrives as the watch stops is dropped.
/// Main thread only; the power sources and the executor must outlive the watch.
class PowerSourceWatch {
  public:
    /// `powerSources` may be null: the watch then never calls.
    PowerSourceWatch(platform::PowerSources* powerSources, runtime::Executor& executor,
                     std::function<void()> changed);
    ~PowerSourceWatch();
    PowerSourceWatch(const PowerSourceWatch&) = delete;
    PowerSourceWatch& operator=(const PowerSourceWatch&) = delete;

    void start();
    void stop();
    bool isWatching() const { return subscription_ != nullptr; }

  private:
    platform::PowerSources* powerSources_;
    runtime::Executor& executor_;
    std::function<void()> changed_;
    /// Lives while the watch runs; a notice posted before it stopped finds it gone.
    std::shared_ptr<PowerSourceWatch*> running_;
    std::unique_ptr<platform::NoticeSubscription> subscription_;
};

}  // namespace zavrino
