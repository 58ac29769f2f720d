/*
 * Tests the simulated power sources and thermal state through the files they keep in a temporary
 * machine folder. The reading tests store raw text or a value and check what snapshot and
 * thermalState make of it, including malformed content. The notice test subscribes to both
 * objects, changes their files and waits for the handlers, which run on another thread.
 * NoticeCounter carries the number of notices from there to the test thread under a mutex.
 */
#include "platform/simulated/SimulatedPowerSources.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "platform/simulated/SimulatedThermalState.hpp"

namespace zavrino::platform {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Notices arrive within microseconds; the bound only keeps a broken watcher from hanging the test.
constexpr auto noticeBound = 5s;

TEST(PowerAndThermalFilesTest, PowerSourceFileIsReadWithValuesAsWritten) {
    testing::TempDir dir;
    SimulatedPowerSources sources(dir / "machine");
    EXPECT_EQ(sources.snapshot(), std::nullopt) << "no file is no information";

    sources.writeRaw(R"({
        "providingType": "Battery Power",
        "sources": [
            {"Type": "InternalBattery", "Is Present": "yes", "Current Capacity": "50", "Max Capacity": 2.5},
            "not a description",
            {"Type": "InternalBattery", "Is Present": true, "Current Capacity": 80, "Max Capacity": 100}
        ]
    })");
    auto snapshot = sources.snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->providingType, "Battery Power");
    ASSERT_EQ(snapshot->descriptions.size(), 3u);
    // Values keep the JSON type they were written with: "50" stays a string and 80 a number. The
    // entry that is not an object still takes its place in the list.
    EXPECT_EQ(snapshot->descriptions[0]["Is Present"], "yes");
    EXPECT_EQ(snapshot->descriptions[0]["Current Capacity"], "50");
    EXPECT_EQ(snapshot->descriptions[0]["Max Capacity"], 2.5);
    EXPECT_EQ(snapshot->descriptions[1], "not a description");
    EXPECT_EQ(snapshot->descriptions[2]["Current Capacity"], 80);

    struct Case {
        const char* content;
        std::optional<PowerSourcesSnapshot> expected;
    };
    // Content that is not a JSON object gives no snapshot at all. In an object, a field of the
    // wrong type is dropped alone: the number 7 as providingType and an object as sources together
    // leave an empty snapshot. A null inside sources is kept as a description.
    const std::vector<Case> cases = {
        {"not json", std::nullopt},
        {"[1, 2]", std::nullopt},
        {"", std::nullopt},
        {R"({"providingType": 7, "sources": {"Type": "InternalBattery"}})", PowerSourcesSnapshot{}},
        {R"({"providingType": "UPS Power"})", PowerSourcesSnapshot{"UPS Power", {}}},
        {R"({"sources": [null]})", PowerSourcesSnapshot{std::nullopt, {Json()}}},
    };
    for (const auto& c : cases) {
        sources.writeRaw(c.content);
        EXPECT_EQ(sources.snapshot(), c.expected) << c.content;
    }

    // What `write` stores reads back the same.
    PowerSourcesSnapshot written{"AC Power", {Json{{"Type", "InternalBattery"}, {"Current Capacity", 1}}}};
    sources.write(written);
    EXPECT_EQ(sources.snapshot(), written);
    // An empty snapshot is still a snapshot: it reads back as a value, not as the nullopt of a
    // file that does not exist.
    sources.write(PowerSourcesSnapshot{});
    EXPECT_EQ(sources.snapshot(), PowerSourcesSnapshot{});
}

TEST(PowerAndThermalFilesTest, ThermalStateFileIsReadAsItsRawNumber) {
    testing::TempDir dir;
    SimulatedThermalState thermal(dir / "machine");
    EXPECT_EQ(thermal.thermalState(), ThermalState::nominal) << "no file reports no pressure";

    struct Case {
        const char* content;
        std::int64_t expected;
    };
    // One trailing newline is accepted, but a second one or a space makes the content unreadable.
    // An empty file is unreadable too, whereas having no file means nominal. The twenty-digit
    // number does not fit into std::int64_t.
    const std::vector<Case> cases = {
        {"0", 0},
        {"3\n", 3},
        {"2", 2},
        {"7", 7},
        {"", ThermalState::unreadable},
        {"-1", ThermalState::unreadable},
        {"hot", ThermalState::unreadable},
        {"2 ", ThermalState::unreadable},
        {"2\n\n", ThermalState::unreadable},
        {"99999999999999999999", ThermalState::unreadable},
    };
    for (const auto& c : cases) {
        thermal.writeRaw(c.content);
        EXPECT_EQ(thermal.thermalState(), c.expected) << '"' << c.content << '"';
    }
    thermal.write(1);
    EXPECT_EQ(thermal.thermalState(), 1);
}

/// Counts notices handed over from the watch thread.
class NoticeCounter {
  public:
    // The handler captures this, so the counter must outlive the subscription. The test below
    // declares its counters before the subscriptions, which are therefore destroyed first.
    std::function<void()> handler() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    // Waits for a total, not for new notices, since the count is not reset. Returns false if the
    // total is not reached within noticeBound.
    bool waitFor(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, noticeBound, [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(PowerAndThermalFilesTest, ChangeNoticesArriveFromTheWatchThreadUntilUnsubscribed) {
    testing::TempDir dir;
    SimulatedPowerSources sources(dir / "machine");
    SimulatedThermalState thermal(dir / "machine");
    NoticeCounter powerNotices;
    NoticeCounter thermalNotices;
    auto powerSubscription = sources.watchChanges(powerNotices.handler());
    auto thermalSubscription = thermal.watchChanges(thermalNotices.handler());
    ASSERT_NE(powerSubscription, nullptr) << "watching creates the machine folder";
    ASSERT_NE(thermalSubscription, nullptr);

    sources.write(PowerSourcesSnapshot{"Battery Power", {}});
    ASSERT_TRUE(powerNotices.waitFor(1));
    EXPECT_EQ(sources.snapshot()->providingType, "Battery Power");

    thermal.write(3);
    ASSERT_TRUE(thermalNotices.waitFor(1));

    // After the subscription is gone no handler runs, however the file changes.
    powerSubscription.reset();
    // Taken after the reset, so that late notices of the first write do not upset the comparison.
    const int seen = powerNotices.count();
    sources.write(PowerSourcesSnapshot{"AC Power", {}});
    // Nothing can be awaited from the ended power subscription, so a thermal change made after the
    // power change serves as the marker to wait for.
    thermal.write(0);
    ASSERT_TRUE(thermalNotices.waitFor(2));  // the thermal watch saw its own change by now
    EXPECT_EQ(powerNotices.count(), seen);
}

}  // namespace
}  // namespace zavrino::platform
