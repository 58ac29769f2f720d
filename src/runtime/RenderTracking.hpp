#pragma once

#include <functional>
#include <memory>

#include "runtime/Executor.hpp"
#include "runtime/Subscription.hpp"

namespace zavrino::runtime {

/// Draws a view from observable models and draws it again after every change of what the drawing
/// read: the drawing runs inside observation tracking, which is re-armed on a later turn of the
/// executor after each change, so a change made anywhere (the menu, another tab) shows at once.
/// Ends when stopped or destroyed. Main thread only.
class RenderTracking {
  public:
    RenderTracking(Executor& executor, std::function<void()> render);
    ~RenderTracking();
    RenderTracking(const RenderTracking&) = delete;
    RenderTracking& operator=(const RenderTracking&) = delete;

    /// Draws now and follows the models from here on.
    void start();
    /// Draws once more now, and follows what this drawing read.
    void renderNow() { start(); }
    void stop();
    bool isActive() const { return tracking_.isActive(); }

  private:
    Executor& executor_;
    std::function<void()> render_;
    Subscription tracking_;
    /// Lets a posted re-arm tell whether this object still exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zavrino::runtime
