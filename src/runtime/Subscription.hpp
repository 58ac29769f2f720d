#pragma once

#include <functional>

namespace zavrino::runtime {

/// Keeps an observation going; it ends when the subscription is dropped or `cancel` is called.
/// Move-only. An empty (default) subscription observes nothing. Used on the executor's thread.
class [[nodiscard]] Subscription {
  public:
    Subscription() = default;
    explicit Subscription(std::function<void()> end) : end_(std::move(end)) {}
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    /// Ends the observation: no notification is delivered after this, not even one already posted.
    void cancel() noexcept;
    bool isActive() const noexcept { return static_cast<bool>(end_); }

  private:
    std::function<void()> end_;
};

}  // namespace zavrino::runtime
