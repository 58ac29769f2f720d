#include "app/settings/PowerSourceWatch.hpp"

#include <utility>

namespace zavrino {

PowerSourceWatch::PowerSourceWatch(platform::PowerSources* powerSources, runtime::Executor& executor,
                                   std::function<void()> changed)
    : powerSources_(powerSources), executor_(executor), changed_(std::move(changed)) {}

PowerSourceWatch::~PowerSourceWatch() {
    stop();
}

void PowerSourceWatch::start() {
    if (powerSources_ == nullptr || subscription_)
        return;
    running_ = std::make_shared<PowerSourceWatch*>(this);
    std::weak_ptr<PowerSourceWatch*> running = running_;
    runtime::Executor* executor = &executor_;
    // Notices come on a thread of their own; the tab hears of them on its executor's.
    subscription_ = powerSources_->watchChanges([executor, running] {
        executor->post([running] {
            if (const auto watch = running.lock())
                (*watch)->changed_();
        });
    });
}

void PowerSourceWatch::stop() {
    // Ended first: once the subscription is gone, no notice posts again.
    subscription_.reset();
    running_.reset();
}

}  // namespace zavrino
