#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "runtime/Executor.hpp"
#include "runtime/ObservableCore.hpp"
#include "runtime/Subscription.hpp"

namespace zavrino::runtime {

/// One observable property of a model: a model with many fields holds one `Observable` per field.
///
/// A write that changes the value (by `operator==`) notifies; a write of the same value notifies
/// nobody. Subscribers are called on the executor on a later turn, never inside the write, with
/// the value that was written. Reads inside `withObservationTracking` are tracked.
/// Used on the executor's thread only; not copyable or movable (subscribers refer to it).
template <class T>
class Observable {
  public:
    explicit Observable(Executor& executor, T initial = T{})
        : core_(std::make_shared<ObservableCore>(executor)), value_(std::move(initial)) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& get() const {
        core_->didRead();
        return value_;
    }

    /// Stores `value`; returns whether it changed.
    bool set(T value) {
        if (value_ == value)
            return false;
        value_ = std::move(value);
        core_->didChange();
        return true;
    }

    /// Calls `onChange(newValue)` on the executor after each real change until the subscription
    /// ends; a change posted before the subscription ended is not delivered.
    Subscription subscribe(std::function<void(const T&)> onChange) {
        struct Subscriber {
            std::function<void(const T&)> onChange;
            bool active = true;
        };
        auto subscriber = std::make_shared<Subscriber>(Subscriber{std::move(onChange)});
        auto observation = std::make_shared<Subscription>(core_->observe([this, subscriber] {
            core_->executor().post([subscriber, value = value_] {
                if (subscriber->active)
                    subscriber->onChange(value);
            });
        }));
        return Subscription([subscriber, observation] {
            subscriber->active = false;
            observation->cancel();
        });
    }

  private:
    std::shared_ptr<ObservableCore> core_;
    T value_;
};

}  // namespace zavrino::runtime
