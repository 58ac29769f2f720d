/*
 * Drives LinuxPowerSources against a mock UPower on a test system bus and checks the snapshots it
 * gives. The fixture starts the mock, battery() and onBattery() set its properties, and follows()
 * polls until a snapshot agrees, because a change reaches the source some time after it was set.
 * The tests then read the providing type and the descriptions, the latter through
 * PowerSourceDescription. Others stop, restart or pause the mock to see what is told while UPower
 * is gone or silent, and count the notices that a watch delivers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "Eventually.hpp"
#include "MockBuses.hpp"
#include "platform/PowerSourceDescription.hpp"
#include "platform/linux/LinuxPowerSources.hpp"

namespace zavrino::platform {
namespace {

using testing::eventually;
using testing::MockBuses;

// Serves both as the bus name and as the interface of UPower's main object, which carries
// OnBattery.
constexpr const char* kUPower = "org.freedesktop.UPower";
constexpr const char* kDevice = "org.freedesktop.UPower.Device";

class LinuxPowerSourcesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // the bus or the mock.
        ASSERT_TRUE(buses.ready());
        ASSERT_TRUE(buses.startMock("upower", kUPower, MockBuses::Bus::system));
    }

    /// The display device as a laptop's battery at `percent`.
    void battery(double percent, bool present = true) {
        // The properties are set one after another, so a snapshot may show a mixture for a moment.
        // Percentage comes last, which is why waiting for the percent also waits for the other
        // two.
        buses.setUint32(MockBuses::Bus::system, kUPower, LinuxPowerSources::kDisplayDevice, kDevice, "Type",
                        2);
        buses.setBool(MockBuses::Bus::system, kUPower, LinuxPowerSources::kDisplayDevice, kDevice,
                      "IsPresent", present);
        buses.setDouble(MockBuses::Bus::system, kUPower, LinuxPowerSources::kDisplayDevice, kDevice,
                        "Percentage", percent);
    }

    void onBattery(bool value) {
        buses.setBool(MockBuses::Bus::system, kUPower, LinuxPowerSources::kPath, kUPower, "OnBattery", value);
    }

    /// Waits until `sources` tells what UPower was last set to: on battery or not, at `percent`.
    static bool follows(const LinuxPowerSources& sources, bool battery, std::optional<std::int64_t> percent) {
        return eventually([&] {
            const auto snapshot = sources.snapshot();
            if (!snapshot || snapshot->providingType != (battery ? "Battery Power" : "AC Power"))
                return false;
            // Without a percent only the providing type is compared, and the descriptions may be
            // anything, even empty.
            if (!percent)
                return true;
            // The size is tested first because it guards the index. An unreadable percent is
            // nullopt and so never equals a given number.
            return snapshot->descriptions.size() == 1 &&
                   PowerSourceDescription(snapshot->descriptions[0]).chargePercent() == percent;
        });
    }

    MockBuses buses;
};

TEST_F(LinuxPowerSourcesTest, MainsPowerWithoutABatteryDescribesNoSource) {
    // The snapshot is taken straight after construction, without polling, so the first state has
    // to be there by then. Having no battery gives a snapshot with an empty list, which is
    // different from having no snapshot.
    const auto snapshot = LinuxPowerSources(buses.system()).snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->providingType, "AC Power");
    EXPECT_TRUE(snapshot->descriptions.empty());
}

TEST_F(LinuxPowerSourcesTest, ABatteryIsTheInternalBatteryWithItsPercentRoundedUp) {
    struct Case {
        double percent;
        std::int64_t expected;
    };
    onBattery(true);
    LinuxPowerSources sources(buses.system());
    // Neighbouring cases expect different percents (80, 34, 0, 100, 80), so follows() cannot be
    // satisfied by the value left from the case before. 33.33 gives 34 where rounding to the
    // nearest would give 33.
    for (const Case& c : {Case{80, 80}, Case{33.33, 34}, Case{0, 0}, Case{100, 100}, Case{79.2, 80}}) {
        SCOPED_TRACE(c.percent);
        battery(c.percent);
        ASSERT_TRUE(follows(sources, true, c.expected));
        const auto snapshot = sources.snapshot();
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->providingType, "Battery Power");
        ASSERT_EQ(snapshot->descriptions.size(), 1u);
        const PowerSourceDescription description(snapshot->descriptions[0]);
        EXPECT_TRUE(description.isInternalBattery());
        EXPECT_TRUE(description.isPresent());
        EXPECT_EQ(description.chargePercent(), c.expected);
    }
}

TEST_F(LinuxPowerSourcesTest, AnAbsentBatteryAndAnImpossiblePercent) {
    LinuxPowerSources sources(buses.system());
    battery(50, false);
    // OnBattery is never set here, so the provider stays AC Power. The absent battery is still
    // described, with its 50 percent, and only its presence flag differs.
    ASSERT_TRUE(follows(sources, false, 50));
    auto snapshot = sources.snapshot();
    ASSERT_EQ(snapshot->descriptions.size(), 1u);
    EXPECT_FALSE(PowerSourceDescription(snapshot->descriptions[0]).isPresent());

    // Also sets IsPresent back to true. 140 lies above 100, so the percent becomes unknown while
    // the description itself stays.
    battery(140);
    EXPECT_TRUE(eventually([&] {
        snapshot = sources.snapshot();
        return snapshot->descriptions.size() == 1 &&
               PowerSourceDescription(snapshot->descriptions[0]).chargePercent() == std::nullopt;
    }));
}

TEST_F(LinuxPowerSourcesTest, WithoutUPowerThereIsNoInformation) {
    LinuxPowerSources sources(buses.system());
    // Shows that there was information at first, so that the nullopt below comes from stopping the
    // mock.
    ASSERT_TRUE(sources.snapshot());
    buses.stopMock(kUPower);
    EXPECT_TRUE(eventually([&] { return sources.snapshot() == std::nullopt; }));

    // UPower that starts (again) is read afresh.
    ASSERT_TRUE(buses.startMock("upower", kUPower, MockBuses::Bus::system));
    onBattery(true);
    // The new mock was given no battery, so only the providing type is waited for.
    EXPECT_TRUE(follows(sources, true, std::nullopt));
}

TEST_F(LinuxPowerSourcesTest, ASnapshotIsWhatUPowerLastToldSoItNeverAsksUPower) {
    LinuxPowerSources sources(buses.system());
    // Atomic, so that the callback may count on another thread while the test reads the number.
    std::atomic<int> notices = 0;
    auto watch = sources.watchChanges([&] { ++notices; });
    ASSERT_TRUE(sources.snapshot());

    const int before = notices;
    onBattery(true);
    battery(42);
    // The change is told, not read: it comes with UPower's signals, and with a notice.
    ASSERT_TRUE(follows(sources, true, 42));
    EXPECT_GT(notices, before);
    // A UPower that answers nothing: a reading that asked it would wait for the bus's time-out and then
    // know nothing.
    ASSERT_TRUE(buses.pauseMock(kUPower));
    // Only the snapshot call is timed. The mock is resumed before the assertions, so a failing one
    // does not leave it paused.
    const auto started = std::chrono::steady_clock::now();
    const auto snapshot = sources.snapshot();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    buses.resumeMock(kUPower);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->providingType, "Battery Power");
    ASSERT_EQ(snapshot->descriptions.size(), 1u);
    EXPECT_EQ(PowerSourceDescription(snapshot->descriptions[0]).chargePercent(), 42);
    EXPECT_LT(took.count(), 1.0);
}

TEST(LinuxPowerSources, WithoutABusThereIsNoInformationAndNoNotices) {
    testing::TempDir dir;
    // The temporary folder is empty, so the address names a socket that does not exist and no
    // connection can be made.
    LinuxPowerSources sources(DBusAddress{DBusAddress::Bus::system, "unix:path=" + (dir / "none").string()});
    EXPECT_EQ(sources.snapshot(), std::nullopt);
    EXPECT_EQ(sources.watchChanges([] {}), nullptr);
}

TEST_F(LinuxPowerSourcesTest, UnpluggingAndBatteryChangesAreNoticed) {
    LinuxPowerSources sources(buses.system());
    std::atomic<int> notices = 0;
    auto watch = sources.watchChanges([&] { ++notices; });
    ASSERT_TRUE(watch);

    onBattery(true);
    EXPECT_TRUE(eventually([&] { return notices > 0; }));
    const int afterUnplug = notices;
    // Sets the percentage alone, so the notice has to come from the display device and not from
    // the main object that onBattery() changes.
    buses.setDouble(MockBuses::Bus::system, kUPower, LinuxPowerSources::kDisplayDevice, kDevice, "Percentage",
                    42);
    EXPECT_TRUE(eventually([&] { return notices > afterUnplug; }));

    // UPower going away changes what can be read too.
    const int beforeStop = notices;
    buses.stopMock(kUPower);
    EXPECT_TRUE(eventually([&] { return notices > beforeStop; }));

    // Ends the watch. The restart and the change below are of the kinds that raised the count
    // above, and now they must leave it as it is.
    watch.reset();
    const int afterWatch = notices;
    ASSERT_TRUE(buses.startMock("upower", kUPower, MockBuses::Bus::system));
    onBattery(true);
    EXPECT_EQ(notices, afterWatch);
}

}  // namespace
}  // namespace zavrino::platform
