/*
 * Keeps the list of change observers behind an observable and tells them synchronously, while
 * reads go to the tracking scope. Ending a subscription clears the observer's flag and removes its
 * entry.
 */
#include "runtime/ObservableCore.hpp"

#include <algorithm>

#include "runtime/ObservationTracking.hpp"

namespace zavrino::runtime {

Subscription ObservableCore::observe(std::function<void()> changed) {
    auto observer = std::make_shared<Observer>(Observer{std::move(changed)});
    observers_.push_back(observer);
    // Held weakly, so a subscription may outlive the core; ending it then just clears the flag.
    std::weak_ptr<ObservableCore> weakCore = weak_from_this();
    return Subscription([weakCore, observer] {
        observer->active = false;
        if (auto core = weakCore.lock())
            std::erase(core->observers_, observer);
    });
}

void ObservableCore::didChange() {
    // An observer may end its own or another subscription while being told.
    auto observers = observers_;
    for (const auto& observer : observers)
        if (observer->active)
            observer->changed();
}

void ObservableCore::didRead() {
    detail::recordObservableRead(*this);
}

}  // namespace zavrino::runtime
