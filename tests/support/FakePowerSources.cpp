/*
 * Holds one power-source snapshot under a mutex and leaves subscriptions to the notices object, so
 * storing a snapshot alone informs nobody.
 */
#include "FakePowerSources.hpp"

namespace zavrino::testing {

std::optional<platform::PowerSourcesSnapshot> FakePowerSources::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

std::unique_ptr<platform::NoticeSubscription> FakePowerSources::watchChanges(std::function<void()> onChange) {
    return notices_.subscribe(std::move(onChange));
}

void FakePowerSources::setSnapshot(std::optional<platform::PowerSourcesSnapshot> snapshot) {
    std::lock_guard lock(mutex_);
    snapshot_ = std::move(snapshot);
}

void FakePowerSources::setBattery(std::string providingType, std::optional<int> percent) {
    // Without a percentage the snapshot still exists but lists no sources, unlike the empty
    // optional the object starts with.
    platform::PowerSourcesSnapshot snapshot{std::move(providingType), {}};
    if (percent) {
        snapshot.descriptions.push_back({{"Type", "InternalBattery"},
                                         {"Is Present", true},
                                         {"Current Capacity", *percent},
                                         {"Max Capacity", 100}});
    }
    setSnapshot(std::move(snapshot));
}

void FakePowerSources::change(std::optional<platform::PowerSourcesSnapshot> snapshot) {
    // The lock is released again before the notice goes out, so a handler can call `snapshot` and
    // reads the new value.
    setSnapshot(std::move(snapshot));
    notifyChange();
}

}  // namespace zavrino::testing
