#include "runtime/RenderTracking.hpp"

#include <utility>

#include "runtime/ObservationTracking.hpp"

namespace zavrino::runtime {

RenderTracking::RenderTracking(Executor& executor, std::function<void()> render)
    : executor_(executor), render_(std::move(render)) {}

RenderTracking::~RenderTracking() {
    tracking_.cancel();
}

void RenderTracking::start() {
    std::weak_ptr<bool> alive = alive_;
    // The change handler may run while the model is still being changed: the drawing waits for a
    // turn of its own.
    tracking_ = withObservationTracking(render_, [this, alive, &executor = executor_] {
        executor.post([this, alive] {
            if (alive.lock() && tracking_.isActive())
                start();
        });
    });
}

void RenderTracking::stop() {
    tracking_.cancel();
}

}  // namespace zavrino::runtime
