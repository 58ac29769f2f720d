#pragma once

#include <memory>
#include <mutex>

#include "platform/PowerSources.hpp"

namespace zavrino::platform {

/// Power sources whose reading is kept from one change notice to the next, in front of a machine whose
/// every reading costs a read of its source (a file, on the simulated machine). Polled several times a
/// minute while lid-closed protection runs, the machine is then read only when it may have changed. A
/// machine that gives no notices is read every time. Thread-safe.
class CachedPowerSources final : public PowerSources {
  public:
    explicit CachedPowerSources(std::unique_ptr<PowerSources> source);
    CachedPowerSources(const CachedPowerSources&) = delete;
    CachedPowerSources& operator=(const CachedPowerSources&) = delete;

    std::optional<PowerSourcesSnapshot> snapshot() const override;
    /// The source's notices, each after the kept reading has been dropped: a subscriber that reads on a
    /// notice reads the machine as it is now.
    std::unique_ptr<NoticeSubscription> watchChanges(std::function<void()> onChange) override;

  private:
    struct Cache;

    std::unique_ptr<PowerSources> source_;
    std::shared_ptr<Cache> cache_;
    /// Watched from the first reading on, so that making one watches nothing.
    mutable std::once_flag watchStarted_;
    /// Last: ended first, so no notice reaches the cache once it is going.
    mutable std::unique_ptr<NoticeSubscription> watch_;
};

}  // namespace zavrino::platform
