/*
 * Drives the power monitor with fake workspace, thermal and power source notices and watches what
 * reaches the controller and the log. A notice queues work on the executor, and the monitor takes
 * its reading when that work runs, so a test sets `reading`, sends a notice and then runs the
 * executor before it checks anything. Two readings are kept apart on purpose: `reading` is what
 * the monitor sees, `machine` what the controller reads for itself.
 */
#include "app/engine/SystemPowerMonitor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakePowerSources.hpp"
#include "FakeThermalState.hpp"
#include "FakeWorkspaceNotices.hpp"
#include "KeepAwakeControllerTestFixture.hpp"

namespace zavrino {
namespace {

using platform::WorkspaceNotice;

class SystemPowerMonitorTest : public testing::KeepAwakeControllerTestFixture {
  protected:
    // The monitor goes first, then the executor is drained while the fakes and `reading` still
    // exist. Left to the implicit destruction, the fakes declared below would be gone before the
    // base fixture's executor.
    ~SystemPowerMonitorTest() override {
        monitor.reset();
        executor.runUntilIdle();
    }

    /// The controller, then the monitor over the fakes; the monitor reads `reading`.
    SystemPowerMonitor& makeMonitor(bool watchPowerSources = true) {
        // The controller has to exist before the monitor is created over it. The reading lambda
        // captures the fixture, so a later change of `reading` is seen at the next notice without
        // building a new monitor.
        make();
        monitor = SystemPowerMonitor::create(
            controller, workspace, thermal, powerSources, [this] { return reading; }, watchPowerSources,
            executor, platform::Logger("com.quillmarsh.zavrino", "PowerMonitor", sink));
        return *monitor;
    }

    /// What the monitor logged, in order.
    std::vector<std::string> monitorLog() const {
        // The sink is shared with the rest of the fixture, so lines are picked by the category
        // given to the monitor's logger in makeMonitor(). Changing that name in one place alone
        // would leave this list empty.
        std::vector<std::string> lines;
        for (const auto& line : sink->lines())
            if (line.category == "PowerMonitor")
                lines.push_back(std::string(platform::toString(line.level)) + ": " + line.message);
        return lines;
    }

    // Delivers one notice and lets its handler finish. Tests that need several notices waiting
    // together call workspace.post() directly instead.
    void post(WorkspaceNotice notice) {
        workspace.post(notice);
        executor.runUntilIdle();
    }

    testing::FakeWorkspaceNotices workspace;
    testing::FakeThermalState thermal;
    testing::FakePowerSources powerSources;
    ProtectionEnvironment reading = environment(PowerSource::ac, std::nullopt);
    std::shared_ptr<SystemPowerMonitor> monitor;
};

TEST_F(SystemPowerMonitorTest, LogsOnlyChangedReadingsButDeliversEveryOne) {
    makeMonitor();
    EXPECT_EQ(controller->environment(), reading) << "the first reading is delivered at construction";
    EXPECT_EQ(monitorLog(),
              (std::vector<std::string>{"info: Power source notifications registered",
                                        "info: Power source=ac battery=unknown% thermal=nominal"}));

    // The same reading again: delivered (the controller's environment is put back), not logged.
    controller->setEnvironment(environment(PowerSource::unknown, std::nullopt, ThermalPressure::unknown));
    powerSources.notifyChange();
    executor.runUntilIdle();
    EXPECT_EQ(controller->environment(), reading);
    EXPECT_EQ(monitorLog().size(), 2u);

    // Three notices are queued before the executor runs, so each handler finds the last value of
    // `reading`: 80% and fair. The first handler logs it and the other two see no change, which
    // gives three lines in all. The 81% reading is not logged.
    reading = environment(PowerSource::battery, 81);
    powerSources.notifyChange();
    reading = environment(PowerSource::battery, 80);
    powerSources.notifyChange();
    reading = environment(PowerSource::battery, 80, ThermalPressure::fair);
    thermal.notifyChange();
    executor.runUntilIdle();
    EXPECT_EQ(controller->environment(), reading);
    const auto log = monitorLog();
    ASSERT_EQ(log.size(), 3u) << "notices are handled on the executor, each with the reading at that time";
    EXPECT_EQ(log[2], "info: Power source=battery battery=80% thermal=fair");
}

TEST_F(SystemPowerMonitorTest, ReadingThatTriggersARuleStopsTheSession) {
    makeMonitor();
    // The thermal rule is switched on and the executor drained before the session starts, so the
    // serious reading below is what ends it.
    preferences.setStopOnThermalPressure(true);
    executor.runUntilIdle();
    controller->start(AwakeDuration::oneHour);
    ASSERT_TRUE(controller->session());

    reading = environment(PowerSource::ac, std::nullopt, ThermalPressure::serious);
    thermal.notifyChange();
    executor.runUntilIdle();
    EXPECT_FALSE(controller->session());
    EXPECT_EQ(controller->lastStopReason(), StopReason::thermalPressure);
}

TEST_F(SystemPowerMonitorTest, SleepSuspendsAndWakeResumesWithTheControllersOwnReading) {
    makeMonitor();
    controller->start(AwakeDuration::oneHour);
    ASSERT_EQ(controller->phase(), AwakePhase::active);
    const auto id = controller->session()->id;
    // The controller's own reader sees a little more than the monitor's.
    machine = environment(PowerSource::ac, std::nullopt, ThermalPressure::fair);

    post(WorkspaceNotice::willSleep);
    EXPECT_EQ(controller->phase(), AwakePhase::suspended);
    EXPECT_TRUE(heldTypes().empty());
    EXPECT_TRUE(controller->isSleeping());

    post(WorkspaceNotice::didWake);
    EXPECT_FALSE(controller->isSleeping());
    EXPECT_EQ(controller->phase(), AwakePhase::active);
    // The same id shows that the session was resumed, not replaced by a new one of the same
    // length.
    EXPECT_EQ(controller->session()->id, id);
    EXPECT_FALSE(heldTypes().empty());
    EXPECT_EQ(controller->environment(), machine)
        << "the controller's own reading is stored after the refresh";

    // Sleep and wake in quick succession are handled in that order.
    workspace.post(WorkspaceNotice::willSleep);
    workspace.post(WorkspaceNotice::didWake);
    executor.runUntilIdle();
    EXPECT_EQ(controller->phase(), AwakePhase::active);
    EXPECT_FALSE(heldTypes().empty());
}

TEST_F(SystemPowerMonitorTest, WakeWithoutSleepOnlyRefreshes) {
    makeMonitor();
    controller->start(AwakeDuration::oneHour);
    machine = environment(PowerSource::ac, std::nullopt, ThermalPressure::fair);
    // The number of API calls so far; an unchanged count after the wake proves that no assertion
    // was taken or released again.
    const auto calls = api->calls.size();

    post(WorkspaceNotice::didWake);
    // `machine` now says fair while `reading` still says nominal, so this tells the two sources
    // apart. After a real sleep the controller ends with `machine`; with no sleep before the wake
    // it keeps what the monitor delivered.
    EXPECT_EQ(controller->environment(), reading) << "only the monitor's reading";
    EXPECT_EQ(api->calls.size(), calls) << "the session is not activated again";
    EXPECT_EQ(controller->phase(), AwakePhase::active);

    post(WorkspaceNotice::willPowerOff);
    EXPECT_EQ(controller->phase(), AwakePhase::active) << "power-off is not the monitor's concern";
}

TEST_F(SystemPowerMonitorTest, WithoutPowerSourceNoticesTheRestStillWorks) {
    struct Case {
        const char* name;
        bool available;
        bool watch;
        std::vector<std::string> firstLines;
    };
    // The two rows reach the same state by different ways. When the notices are wanted but
    // unavailable, an error line comes first; when they are not asked for, their absence is no
    // error and just the first reading is logged.
    const std::vector<Case> cases = {
        {"unavailable",
         false,
         true,
         {"error: Power source notifications unavailable; protection still checks on start and wake",
          "info: Power source=ac battery=unknown% thermal=nominal"}},
        {"not asked for", true, false, {"info: Power source=ac battery=unknown% thermal=nominal"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts afresh: the previous monitor is released, the log emptied and the
        // reading put back. Availability is set before makeMonitor() because the monitor
        // subscribes while it is being created.
        monitor.reset();
        sink->clear();
        reading = environment(PowerSource::ac, std::nullopt);
        powerSources.notices().setAvailable(c.available);
        makeMonitor(c.watch);
        EXPECT_FALSE(monitor->watchesPowerSources());
        EXPECT_EQ(powerSources.notices().subscriberCount(), 0u);

        controller->start(AwakeDuration::oneHour);
        post(WorkspaceNotice::willSleep);
        EXPECT_EQ(controller->phase(), AwakePhase::suspended);
        post(WorkspaceNotice::didWake);
        EXPECT_EQ(controller->phase(), AwakePhase::active);
        // A thermal change still reaches the controller, since those notices are subscribed to
        // separately from the power source ones.
        reading = environment(PowerSource::ac, std::nullopt, ThermalPressure::fair);
        thermal.notifyChange();
        executor.runUntilIdle();
        EXPECT_EQ(controller->environment(), reading);
        auto log = monitorLog();
        // The thermal change above adds a line of its own, so the log is cut to the length of the
        // expected start. std::min keeps resize() from padding a shorter log with empty strings,
        // which would blur the failure.
        log.resize(std::min(log.size(), c.firstLines.size()));
        EXPECT_EQ(log, c.firstLines) << "logged once, at construction";
        // Ends the session before the next row builds its controller and monitor.
        controller->stop(StopReason::user);
    }
}

TEST_F(SystemPowerMonitorTest, AMachineThatCannotAnnounceItsThermalStateIsToldOnceAndNotAsAnError) {
    // Set before the monitor exists, since the missing notices are reported when it is created.
    thermal.notices().setAvailable(false);
    makeMonitor();
    for (int wake = 0; wake < 2; ++wake)
        post(WorkspaceNotice::didWake);
    powerSources.notifyChange();
    executor.runUntilIdle();
    // Two wakes and a power source notice add nothing: the reading is unchanged and the thermal
    // line is not repeated. The power source notices are registered all the same.
    EXPECT_EQ(monitorLog(),
              (std::vector<std::string>{"default: Thermal state notifications unavailable",
                                        "info: Power source notifications registered",
                                        "info: Power source=ac battery=unknown% thermal=nominal"}));
}

TEST_F(SystemPowerMonitorTest, NoticesLeftForAMonitorThatIsGoneDoNothing) {
    makeMonitor();
    controller->start(AwakeDuration::oneHour);
    // Three handlers are now queued, and the executor is deliberately not run until the monitor
    // and the controller are gone.
    workspace.post(WorkspaceNotice::willSleep);
    workspace.post(WorkspaceNotice::didWake);
    thermal.notifyChange();

    // A weak pointer does not keep the controller alive, so once the fixture's own pointer is
    // reset, expired() shows whether the monitor or a queued handler still holds it.
    std::weak_ptr<KeepAwakeController> weakController = controller;
    monitor.reset();
    controller->stop(StopReason::user);
    controller.reset();
    EXPECT_TRUE(weakController.expired()) << "the monitor let go of the controller";
    EXPECT_EQ(workspace.notices().subscriberCount(), 0u);
    EXPECT_EQ(thermal.notices().subscriberCount(), 0u);
    EXPECT_EQ(powerSources.notices().subscriberCount(), 0u);
    executor.runUntilIdle();  // the handlers posted earlier find nothing to act on
}

}  // namespace
}  // namespace zavrino
