/*
 * Keeps the last reading of another power source until a change notice drops it. The notice
 * callbacks share ownership of the cache, so they can run without touching the object itself.
 */
#include "platform/CachedPowerSources.hpp"

#include <cstdint>
#include <utility>

namespace zavrino::platform {

struct CachedPowerSources::Cache {
    std::mutex mutex;
    /// Counts the notices: a reading taken while one came in may be older than the notice.
    std::uint64_t generation = 0;
    // The outer level tells whether a reading is kept, the inner whether the source gave a
    // snapshot; an absent snapshot is thus cached too.
    std::optional<std::optional<PowerSourcesSnapshot>> reading;

    void drop() {
        const std::lock_guard lock(mutex);
        ++generation;
        reading.reset();
    }
};

CachedPowerSources::CachedPowerSources(std::unique_ptr<PowerSources> source)
    : source_(std::move(source)), cache_(std::make_shared<Cache>()) {}

std::optional<PowerSourcesSnapshot> CachedPowerSources::snapshot() const {
    // Watching begins before the first reading, so a change after that reading is not missed.
    std::call_once(watchStarted_,
                   [this] { watch_ = source_->watchChanges([cache = cache_] { cache->drop(); }); });
    if (!watch_)
        return source_->snapshot();
    std::uint64_t generation = 0;
    {
        const std::lock_guard lock(cache_->mutex);
        if (cache_->reading)
            return *cache_->reading;
        generation = cache_->generation;
    }
    std::optional<PowerSourcesSnapshot> reading = source_->snapshot();
    const std::lock_guard lock(cache_->mutex);
    // If the count was 4 before the read and a notice made it 5 meanwhile, the reading is returned
    // but not kept.
    if (cache_->generation == generation)
        cache_->reading = reading;
    return reading;
}

std::unique_ptr<NoticeSubscription> CachedPowerSources::watchChanges(std::function<void()> onChange) {
    return source_->watchChanges([cache = cache_, onChange = std::move(onChange)] {
        cache->drop();
        onChange();
    });
}

}  // namespace zavrino::platform
