#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.hpp"
#include "LidProtectionTest.hpp"
#include "common/ContinuousTimeSeconds.hpp"

namespace zavrino {
namespace {

/// The daemon's lease lasts 120 s of continuous time from each accepted apply,
/// and nothing lets it be set, so these tests wait in real time (minutes each):
/// `ctest -LE e2e-slow` leaves them out.
class LidClosedProtectionSlowTest : public testing::LidProtectionTest {
  protected:
    /// The ends of the daemon's accepted applies for `session` ("renewUntil",
    /// continuous time: 120 s after each), oldest first, as its log shows them.
    std::vector<double> acceptedLeases(const std::string& session) const {
        const std::regex accepted("Lease accepted session=" + session + " .*renewUntil=([0-9.]+)");
        const std::string text = daemonLog();
        std::vector<double> ends;
        for (std::sregex_iterator at(text.begin(), text.end(), accepted), end; at != end; ++at)
            ends.push_back(std::strtod((*at)[1].str().c_str(), nullptr));
        return ends;
    }

    /// Samples "SleepDisabled" until `seconds` of continuous time have passed;
    /// false at the first sample that does not read true.
    bool staysDisabledFor(double seconds) {
        const double until = continuousTimeSeconds() + seconds;
        while (continuousTimeSeconds() < until) {
            if (sleepDisabled() != true)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return true;
    }
};

TEST_F(LidClosedProtectionSlowTest, ASessionHeldBeyondTheLeaseLifeKeepsSleepDisabledThroughRenewals) {
    const std::string session = protectedSession();
    ASSERT_FALSE(session.empty());

    EXPECT_TRUE(staysDisabledFor(135)) << "system sleep came back during the session";
    EXPECT_TRUE(protects(session));

    // The first apply, then renewals of the same lease about 30 to 35 s apart
    // (a renewal is due 30 s after the last one and goes out with the next 5 s
    // heartbeat). The upper bound leaves room for a busy machine (the sanitizer
    // build with the whole suite beside it) and still fails a renewal schedule
    // that drifts towards the lease's 120 s end.
    const std::vector<double> ends = acceptedLeases(session);
    ASSERT_GE(ends.size(), 4u) << daemonLog();
    for (std::size_t at = 1; at < ends.size(); ++at) {
        const double apart = ends[at] - ends[at - 1];
        EXPECT_GE(apart, 29.0) << "renewal " << at;
        EXPECT_LE(apart, 45.0) << "renewal " << at;
    }
    EXPECT_EQ(pmsetCalls(), std::vector<std::string>{"-a disablesleep 1"}) << "renewals change nothing";
}

TEST_F(LidClosedProtectionSlowTest, TheApplicationKilledLeavesTheLeaseToExpireAfterItsFullLife) {
    const std::string session = protectedSession();
    ASSERT_FALSE(session.empty());

    ASSERT_EQ(::kill(application_->pid(), SIGKILL), 0);
    ASSERT_TRUE(application_->wait(std::chrono::seconds(10)).has_value());
    const double killed = continuousTimeSeconds();
    // Nothing ends the lease early: the last accepted apply still holds it.
    EXPECT_TRUE(staysDisabledFor(60)) << "system sleep came back within 60 s";
    EXPECT_EQ(status().activeSession, session);

    ASSERT_TRUE(testing::eventually([&] { return sleepDisabled() == false; },
                                    150 - (continuousTimeSeconds() - killed)))
        << "still disabled 150 s after the application ended";
    const double restored = continuousTimeSeconds();
    const std::vector<double> ends = acceptedLeases(session);
    ASSERT_FALSE(ends.empty());
    EXPECT_GE(restored, ends.back()) << "the lease ended before its 120 s were up";
    EXPECT_TRUE(testing::eventually([&] { return !markerExists(); }));
    const Status after = status();
    EXPECT_EQ(after.activeSession, "");
    EXPECT_EQ(after.stoppedSession, session);
    EXPECT_EQ(after.lastStopReason, "leaseExpired");
    EXPECT_FALSE(after.cleanupPending);
}

}  // namespace
}  // namespace zavrino
