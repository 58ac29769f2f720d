#pragma once

#include <atomic>
#include <cstdint>

#include "FakeNotices.hpp"
#include "platform/ThermalState.hpp"

namespace zavrino::testing {

/// A thermal state held in memory, nominal at first; notices arrive only when the test calls
/// `notifyChange` (or `change`). Thread-safe.
class FakeThermalState final : public platform::ThermalState {
  public:
    std::int64_t thermalState() const override { return state_.load(); }
    std::unique_ptr<platform::NoticeSubscription> watchChanges(std::function<void()> onChange) override {
        return notices_.subscribe(std::move(onChange));
    }

    void setThermalState(std::int64_t state) { state_.store(state); }
    /// Sets the state, then delivers a change notice.
    void change(std::int64_t state) {
        setThermalState(state);
        notifyChange();
    }
    void notifyChange() { notices_.notify(); }
    FakeNotices& notices() { return notices_; }

  private:
    std::atomic<std::int64_t> state_{platform::ThermalState::nominal};
    FakeNotices notices_;
};

}  // namespace zavrino::testing
