#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/NoticeSubscription.hpp"

namespace zavrino::testing {

/// The subscribers of a fake's change notices. `notify` calls every live subscriber at once on the
/// calling thread; a destroyed subscription is never called again. Thread-safe.
class FakeNotices {
  public:
    FakeNotices();

    /// A subscription, or none while notices are switched off.
    std::unique_ptr<platform::NoticeSubscription> subscribe(std::function<void()> onChange);
    void notify();
    /// Whether `subscribe` succeeds (it does unless switched off).
    void setAvailable(bool available);
    /// Subscriptions still alive.
    std::size_t subscriberCount() const;

  private:
    struct State;
    class Subscription;
    std::shared_ptr<State> state_;
};

}  // namespace zavrino::testing
