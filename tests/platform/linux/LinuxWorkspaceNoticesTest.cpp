#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "Eventually.hpp"
#include "MockBuses.hpp"
#include "platform/linux/LinuxWorkspaceNotices.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"

namespace zavrino::platform {
namespace {

using testing::eventually;
using testing::MockBuses;

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

class LinuxWorkspaceNoticesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(buses.ready());
        ASSERT_TRUE(buses.startMock("logind", kLogind, MockBuses::Bus::system));
    }

    void emit(const char* member, bool argument) {
        buses.emitSignal(MockBuses::Bus::system, kLogind, kPath, kManager, member, argument);
    }

    std::vector<WorkspaceNotice> received() {
        std::lock_guard lock(mutex);
        return notices;
    }

    std::size_t delayLocks() {
        const auto all = buses.inhibitors();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& inhibitor) {
            return std::get<0>(inhibitor) == "sleep" && std::get<1>(inhibitor) == "Zavrino" &&
                   std::get<3>(inhibitor) == "delay";
        }));
    }

    /// Runs the main executor until the delay lock is gone: the bus thread hands the release to the
    /// executor after the handlers have heard the notice, so it may come after their own jobs.
    bool runUntilReleased() {
        return eventually([&] {
            executor.runUntilIdle();
            return delayLocks() == 0;
        });
    }

    std::unique_ptr<NoticeSubscription> observe() {
        return workspace.observe([this](WorkspaceNotice notice) {
            std::lock_guard lock(mutex);
            notices.push_back(notice);
            // Like the application's handlers: the work goes to the main executor.
            executor.post([this, notice] { handled.push_back(notice); });
        });
    }

    MockBuses buses;
    runtime::ManualClock clock;
    runtime::ManualExecutor executor{clock};
    LinuxWorkspaceNotices workspace{executor.gate(), "Zavrino", buses.system()};
    std::mutex mutex;
    std::vector<WorkspaceNotice> notices;
    std::vector<WorkspaceNotice> handled;
};

TEST_F(LinuxWorkspaceNoticesTest, SleepWaitsForTheMainExecutorsHandlingThenWakeTakesANewDelay) {
    auto subscription = observe();
    ASSERT_TRUE(subscription);
    ASSERT_TRUE(eventually([&] { return delayLocks() == 1; }));

    emit("PrepareForSleep", true);
    ASSERT_TRUE(eventually([&] { return received().size() == 1; }));
    EXPECT_EQ(received()[0], WorkspaceNotice::willSleep);
    // Until the main executor has handled the notice, the machine waits.
    EXPECT_EQ(delayLocks(), 1u);
    EXPECT_TRUE(runUntilReleased());
    EXPECT_EQ(handled, std::vector<WorkspaceNotice>{WorkspaceNotice::willSleep});

    emit("PrepareForSleep", false);
    ASSERT_TRUE(eventually([&] { return received().size() == 2; }));
    EXPECT_EQ(received()[1], WorkspaceNotice::didWake);
    EXPECT_TRUE(eventually([&] { return delayLocks() == 1; }));
}

TEST_F(LinuxWorkspaceNoticesTest, ObserversShareOneDelayLockWhichALogindThatRestartsIsAskedForAgain) {
    auto first = observe();
    auto second = observe();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(eventually([&] { return delayLocks() == 1; }));
    // Both observers hear a notice, and a wake still leaves one lock.
    emit("PrepareForSleep", true);
    ASSERT_TRUE(eventually([&] { return received().size() == 2; }));
    ASSERT_TRUE(runUntilReleased());
    emit("PrepareForSleep", false);
    ASSERT_TRUE(eventually([&] { return received().size() == 4; }));
    EXPECT_TRUE(eventually([&] { return delayLocks() == 1; }));

    // A logind that goes away and starts again (as one the observers were started before) knows no lock.
    buses.stopMock(kLogind);
    ASSERT_TRUE(buses.startMock("logind", kLogind, MockBuses::Bus::system));
    EXPECT_TRUE(eventually([&] { return delayLocks() == 1; }));
    // A notice afterwards shows every answer about the restart has been handled: still one lock.
    emit("PrepareForShutdown", true);
    ASSERT_TRUE(eventually([&] { return received().size() == 6; }));
    EXPECT_EQ(delayLocks(), 1u);
}

TEST_F(LinuxWorkspaceNoticesTest, AShutDownIsAnnouncedAndACancelledOneIsNot) {
    auto subscription = observe();
    emit("PrepareForShutdown", false);
    emit("PrepareForShutdown", true);
    ASSERT_TRUE(eventually([&] { return !received().empty(); }));
    // Signals arrive in order: had the cancelled one counted, it would be first.
    EXPECT_EQ(received(), std::vector<WorkspaceNotice>{WorkspaceNotice::willPowerOff});
}

TEST_F(LinuxWorkspaceNoticesTest, AnEndedSubscriptionHearsNothingAndHoldsNoDelay) {
    auto subscription = observe();
    subscription.reset();
    EXPECT_TRUE(eventually([&] { return delayLocks() == 0; }));
    emit("PrepareForSleep", true);
    auto witness = observe();
    emit("PrepareForShutdown", true);
    ASSERT_TRUE(eventually([&] { return !received().empty(); }));
    EXPECT_EQ(received(), std::vector<WorkspaceNotice>{WorkspaceNotice::willPowerOff});
}

TEST(LinuxWorkspaceNotices, WithoutASystemBusThereAreNoNotices) {
    testing::TempDir dir;
    runtime::ManualClock clock;
    runtime::ManualExecutor executor(clock);
    LinuxWorkspaceNotices workspace(
        executor.gate(), "Zavrino",
        DBusAddress{DBusAddress::Bus::system, "unix:path=" + (dir / "none").string()});
    EXPECT_EQ(workspace.observe([](WorkspaceNotice) {}), nullptr);
}

}  // namespace
}  // namespace zavrino::platform
