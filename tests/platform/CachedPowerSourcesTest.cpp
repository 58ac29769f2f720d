/*
 * Checks that the cache asks the machine for its power sources only when the kept reading may be
 * stale. Each test changes a fake machine, reads through the cache and counts how many readings
 * got past it. The counting source sits between the two and can run a callback in the middle of a
 * reading, so that a notice arrives while the cache is still waiting for its answer.
 */
#include "platform/CachedPowerSources.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FakePowerSources.hpp"

namespace zavrino::platform {
namespace {

/// The machine behind the cache: counts its readings, and can do something while one is being taken.
class CountedSource final : public PowerSources {
  public:
    explicit CountedSource(testing::FakePowerSources& machine) : machine_(machine) {}

    std::optional<PowerSourcesSnapshot> snapshot() const override {
        ++reads;
        auto reading = machine_.snapshot();
        // Emptying the callback before calling it makes it run for one reading only. It runs after
        // the reading was taken, so the caller still gets the state from before the change.
        if (auto during = std::exchange(duringRead, nullptr))
            during();
        return reading;
    }
    std::unique_ptr<NoticeSubscription> watchChanges(std::function<void()> onChange) override {
        return machine_.watchChanges(std::move(onChange));
    }

    mutable int reads = 0;
    mutable std::function<void()> duringRead;

  private:
    testing::FakePowerSources& machine_;
};

std::optional<std::string> providingType(const std::optional<PowerSourcesSnapshot>& reading) {
    return reading ? reading->providingType : std::nullopt;
}

class CachedPowerSourcesTest : public ::testing::Test {
  protected:
    CachedPowerSourcesTest() {
        machine.setBattery("AC Power", 80);
        auto counted = std::make_unique<CountedSource>(machine);
        // The cache takes over the source, so this pointer is valid only as long as `cached`
        // lives.
        source = counted.get();
        cached = std::make_unique<CachedPowerSources>(std::move(counted));
    }

    // Declared first so that it is destroyed last: the source inside `cached` refers to it.
    testing::FakePowerSources machine;
    CountedSource* source = nullptr;
    std::unique_ptr<CachedPowerSources> cached;
};

TEST_F(CachedPowerSourcesTest, TheMachineIsReadAgainOnlyAfterANotice) {
    EXPECT_EQ(providingType(cached->snapshot()), "AC Power");
    EXPECT_EQ(providingType(cached->snapshot()), "AC Power");
    EXPECT_EQ(source->reads, 1);

    machine.change(PowerSourcesSnapshot{"Battery Power", {}});
    EXPECT_EQ(providingType(cached->snapshot()), "Battery Power");
    EXPECT_EQ(source->reads, 2);

    // A machine without information is kept as such too.
    machine.change(std::nullopt);
    EXPECT_FALSE(cached->snapshot());
    EXPECT_FALSE(cached->snapshot());
    EXPECT_EQ(source->reads, 3);
}

TEST_F(CachedPowerSourcesTest, AReadingTakenWhileANoticeCameIsNotKept) {
    // The first call returns the older "AC Power", but the notice keeps it from being stored, so
    // the second call reads again: two readings.
    source->duringRead = [this] { machine.change(PowerSourcesSnapshot{"Battery Power", {}}); };
    EXPECT_EQ(providingType(cached->snapshot()), "AC Power");
    EXPECT_EQ(providingType(cached->snapshot()), "Battery Power");
    EXPECT_EQ(source->reads, 2);
}

TEST_F(CachedPowerSourcesTest, ASubscriberReadsTheMachineAsItIsWhenNotified) {
    EXPECT_EQ(providingType(cached->snapshot()), "AC Power");
    std::optional<std::string> seen;
    // The cache has to drop its reading before it tells subscribers, or this callback would see
    // "AC Power" again.
    const auto subscription = cached->watchChanges([&] { seen = providingType(cached->snapshot()); });
    ASSERT_TRUE(subscription);
    machine.change(PowerSourcesSnapshot{"Battery Power", {}});
    EXPECT_EQ(seen, "Battery Power");
}

TEST_F(CachedPowerSourcesTest, WithoutNoticesEveryReadingIsFresh) {
    // Without notices nothing tells when a kept reading grows old, so both calls must reach the
    // machine.
    machine.notices().setAvailable(false);
    EXPECT_EQ(providingType(cached->snapshot()), "AC Power");
    machine.setBattery("Battery Power", 80);
    EXPECT_EQ(providingType(cached->snapshot()), "Battery Power");
    EXPECT_EQ(source->reads, 2);
}

TEST_F(CachedPowerSourcesTest, NothingIsWatchedBeforeTheFirstReadingNorAfterTheCacheIsGone) {
    EXPECT_EQ(machine.notices().subscriberCount(), 0u);
    cached->snapshot();
    // The first reading subscribes, and destroying the cache must end that subscription.
    EXPECT_EQ(machine.notices().subscriberCount(), 1u);
    cached.reset();
    EXPECT_EQ(machine.notices().subscriberCount(), 0u);
}

}  // namespace
}  // namespace zavrino::platform
