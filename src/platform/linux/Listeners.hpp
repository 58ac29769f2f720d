#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/NoticeSubscription.hpp"

namespace zavrino::platform {

/// The listeners of one kind of notice, called from a thread of the notices' own. Thread-safe: once
/// `remove` has returned, that listener is not called again.
template <class... Arguments>
class Listeners {
  public:
    using Listener = std::function<void(Arguments...)>;

    /// A subscription that ends `listener`'s notices when destroyed, and keeps `owner` (who holds
    /// `listeners`) alive until then.
    static std::unique_ptr<NoticeSubscription> subscribe(std::shared_ptr<void> owner, Listeners& listeners,
                                                         Listener listener) {
        return std::make_unique<Subscription>(std::move(owner), listeners,
                                              listeners.add(std::move(listener)));
    }

    /// Calls every listener, one at a time.
    void notify(Arguments... arguments) {
        std::lock_guard lock(mutex_);
        for (auto& [id, listener] : listeners_)
            listener(arguments...);
    }

  private:
    class Subscription final : public NoticeSubscription {
      public:
        Subscription(std::shared_ptr<void> owner, Listeners& listeners, std::uint64_t id)
            : owner_(std::move(owner)), listeners_(listeners), id_(id) {}
        ~Subscription() override { listeners_.remove(id_); }

      private:
        std::shared_ptr<void> owner_;
        Listeners& listeners_;
        std::uint64_t id_;
    };

    std::uint64_t add(Listener listener) {
        std::lock_guard lock(mutex_);
        listeners_.emplace(++lastId_, std::move(listener));
        return lastId_;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        listeners_.erase(id);
    }

    std::mutex mutex_;
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t lastId_ = 0;
};

}  // namespace zavrino::platform
