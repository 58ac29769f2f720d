#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "FakeNotices.hpp"
#include "platform/PowerSources.hpp"

namespace zavrino::testing {

/// Power sources held in memory. Starts as a machine without power-source information; notices
/// arrive only when the test calls `notifyChange`. Thread-safe.
class FakePowerSources final : public platform::PowerSources {
  public:
    std::optional<platform::PowerSourcesSnapshot> snapshot() const override;
    std::unique_ptr<platform::NoticeSubscription> watchChanges(std::function<void()> onChange) override;

    void setSnapshot(std::optional<platform::PowerSourcesSnapshot> snapshot);
    /// A machine powered by `providingType` with one present built-in battery at `percent`
    /// (capacity out of 100), or none for a machine without a battery.
    void setBattery(std::string providingType, std::optional<int> percent);

    /// Sets the snapshot, then delivers a change notice.
    void change(std::optional<platform::PowerSourcesSnapshot> snapshot);
    void notifyChange() { notices_.notify(); }
    FakeNotices& notices() { return notices_; }

  private:
    mutable std::mutex mutex_;
    std::optional<platform::PowerSourcesSnapshot> snapshot_;
    FakeNotices notices_;
};

}  // namespace zavrino::testing
