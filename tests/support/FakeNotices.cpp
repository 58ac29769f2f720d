/*
 * Keeps a list of numbered handlers in a state shared with the subscriptions handed out.
 * Subscribing adds an entry, destroying the subscription erases it by its number, and notifying
 * calls the handlers still listed. One mutex guards the state, and it is never held while a
 * handler runs.
 */
#include "FakeNotices.hpp"

#include <algorithm>
#include <utility>

namespace zavrino::testing {

struct FakeNotices::State {
    mutable std::mutex mutex;
    bool available = true;
    std::uint64_t nextId = 0;
    // Handlers are shared so that a copy of the list keeps one alive even if its entry is erased
    // while it runs.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void()>>>> subscribers;
};

class FakeNotices::Subscription final : public platform::NoticeSubscription {
  public:
    Subscription(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    ~Subscription() override {
        if (auto state = state_.lock()) {
            std::lock_guard lock(state->mutex);
            std::erase_if(state->subscribers, [this](const auto& entry) { return entry.first == id_; });
        }
    }

  private:
    // Weak, so a subscription may outlive the FakeNotices it came from; its destructor then does
    // nothing.
    std::weak_ptr<State> state_;
    std::uint64_t id_;
};

FakeNotices::FakeNotices() : state_(std::make_shared<State>()) {}

std::unique_ptr<platform::NoticeSubscription> FakeNotices::subscribe(std::function<void()> onChange) {
    std::lock_guard lock(state_->mutex);
    if (!state_->available)
        return nullptr;
    std::uint64_t id = state_->nextId++;
    state_->subscribers.emplace_back(id, std::make_shared<std::function<void()>>(std::move(onChange)));
    return std::make_unique<Subscription>(state_, id);
}

void FakeNotices::notify() {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void()>>>> subscribers;
    {
        std::lock_guard lock(state_->mutex);
        // Works on a copy, so handlers can subscribe or unsubscribe without deadlock or broken
        // iteration; one added during this round waits for the next.
        subscribers = state_->subscribers;
    }
    for (const auto& [id, handler] : subscribers) {
        bool alive;
        {
            // A handler may drop another subscription; a dropped one is not called.
            std::lock_guard lock(state_->mutex);
            alive = std::any_of(state_->subscribers.begin(), state_->subscribers.end(),
                                [id = id](const auto& entry) { return entry.first == id; });
        }
        if (alive)
            (*handler)();
    }
}

void FakeNotices::setAvailable(bool available) {
    std::lock_guard lock(state_->mutex);
    state_->available = available;
}

std::size_t FakeNotices::subscriberCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->subscribers.size();
}

}  // namespace zavrino::testing
