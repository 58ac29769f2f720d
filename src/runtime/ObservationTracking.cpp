/*
 * Collects the observables read while a function runs, then watches them for one change. Reads
 * reach the scope through a thread-local pointer; after the function returns, each observable gets
 * an observer that calls fire. The first fire posts the callback and drops the observers, and the
 * posted job checks ended again, so ending the subscription still stops it.
 */
#include "runtime/ObservationTracking.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "runtime/ObservableCore.hpp"

namespace zavrino::runtime {

namespace {

struct TrackingScope {
    std::vector<std::shared_ptr<ObservableCore>> reads;
};

thread_local TrackingScope* currentScope = nullptr;

// Restores the outer scope even when apply throws; nested trackings record into the innermost one.
struct ScopeGuard {
    explicit ScopeGuard(TrackingScope* scope) : previous(currentScope) { currentScope = scope; }
    ~ScopeGuard() { currentScope = previous; }
    TrackingScope* previous;
};

/// One armed tracking: fires once, then stops observing.
struct Tracking : std::enable_shared_from_this<Tracking> {
    Executor* executor = nullptr;
    std::function<void()> onChange;
    std::vector<Subscription> observations;
    bool fired = false;
    bool ended = false;

    void fire() {
        if (fired || ended)
            return;
        fired = true;
        // Moved out first: ending an observation must not destroy the closure running right now.
        auto stopped = std::move(observations);
        // The job holds the tracking strongly, since the observers hold it weakly.
        executor->post([self = shared_from_this()] {
            if (!self->ended) {
                self->ended = true;
                self->onChange();
            }
        });
        stopped.clear();
    }

    void end() {
        ended = true;
        auto stopped = std::move(observations);
        stopped.clear();
    }
};

}  // namespace

namespace detail {
void recordObservableRead(ObservableCore& core) {
    if (!currentScope)
        return;
    auto& reads = currentScope->reads;
    // An observable read twice is observed once.
    if (std::none_of(reads.begin(), reads.end(), [&](const auto& read) { return read.get() == &core; }))
        reads.push_back(core.shared_from_this());
}
}  // namespace detail

Subscription withObservationTracking(const std::function<void()>& apply, std::function<void()> onChange) {
    TrackingScope scope;
    {
        ScopeGuard guard(&scope);
        apply();
    }
    if (scope.reads.empty())
        return Subscription();
    auto tracking = std::make_shared<Tracking>();
    // One executor serves the whole set, so all observables read together must share it.
    tracking->executor = &scope.reads.front()->executor();
    tracking->onChange = std::move(onChange);
    // Weak, since the tracking owns these observations: a strong capture would form a reference
    // cycle.
    std::weak_ptr<Tracking> weakTracking = tracking;
    for (const auto& core : scope.reads)
        tracking->observations.push_back(core->observe([weakTracking] {
            if (auto live = weakTracking.lock())
                live->fire();
        }));
    return Subscription([tracking] { tracking->end(); });
}

}  // namespace zavrino::runtime
