#pragma once

#include <functional>

#include "runtime/Subscription.hpp"

namespace zavrino::runtime {

/// Draws a view from observable models and draws it again after every change of what the drawing
/// read: the drawing runs inside observation tracking, which calls back on a later turn of the models'
/// executor after a change and is then armed again by drawing anew, so a change made anywhere (the
/// menu, another tab) shows at once. Ends when stopped or destroyed. Main thread only.
class RenderTracking {
  public:
    explicit RenderTracking(std::function<void()> render);
    RenderTracking(const RenderTracking&) = delete;
    RenderTracking& operator=(const RenderTracking&) = delete;

    /// Draws now and follows the models from here on.
    void start();
    /// Draws once more now, and follows what this drawing read.
    void renderNow() { start(); }
    void stop();
    bool isActive() const { return tracking_.isActive(); }

  private:
    std::function<void()> render_;
    /// Dropped with this object, which keeps a pending call back from reaching it.
    Subscription tracking_;
};

}  // namespace zavrino::runtime
