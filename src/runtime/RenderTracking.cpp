/*
 * Each drawing arms a one-shot tracking whose callback draws again.
 */
#include "runtime/RenderTracking.hpp"

#include <utility>

#include "runtime/ObservationTracking.hpp"

namespace zavrino::runtime {

RenderTracking::RenderTracking(std::function<void()> render) : render_(std::move(render)) {}

void RenderTracking::start() {
    // Assigning cancels the previous tracking, so renderNow leaves just one armed.
    tracking_ = withObservationTracking(render_, [this] { start(); });
}

void RenderTracking::stop() {
    tracking_.cancel();
}

}  // namespace zavrino::runtime
