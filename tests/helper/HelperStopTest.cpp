/*
 * Runs a helper stop three times against a recording power system, once for each outcome of the
 * watch on its time limit. A round first applies a lease through HelperPower, so that sleep is
 * disabled and the marker exists, then runs the stop with substitute start, wait and expire hooks.
 * The serving callback adds its own entry to the machine's call record, which makes the order of
 * the steps checkable.
 */
#include "helper/HelperStop.hpp"

#include <poll.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "LidPowerEngineFakes.hpp"
#include "common/LidLease.hpp"
#include "runtime/CancellationError.hpp"

namespace zavrino {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingLidPowerSystem;

/// What the watch of the stop's time meets.
enum class Watch {
    /// No thread can be started for it.
    noThread,
    /// The stop ends first.
    inTime,
    /// The limit passes at once.
    tooLong,
};

struct Case {
    Watch watch;
    bool expired;
    std::string logged;
};

TEST(HelperStopTest, TheStopEndsServingThenRestoresOnItsOwnThreadWhetherOrNotItsLimitCanBeWatched) {
    const Case cases[] = {
        {Watch::noThread, false,
         "Cannot watch the stop's time (Resource temporarily unavailable): it goes on without its limit"},
        {Watch::inTime, false, "Stopped"},
        {Watch::tooLong, true, "Stop took too long; the restore is left to the next start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.watch));
        auto owned = std::make_unique<RecordingLidPowerSystem>();
        // Taken before the pointer is moved into the engine: the object keeps its address, so the
        // test can still inspect it while power lives.
        RecordingLidPowerSystem& machine = *owned;
        const auto log = std::make_shared<platform::CapturingLogSink>();
        HelperPower power(std::make_unique<LidPowerEngine>(
                              std::move(owned), [] { return 0.0; }, [] {}, CancellationToken{}, log),
                          {[] { return 1000.0; }, [] { return Date::fromReferenceSeconds(800'000'000); },
                           [] {
                               return PowerEnvironment{false, 80, 0};
                           }},
                          log);
        LidLease lease;
        lease.sessionID = Uuid::random();
        std::string reply = "(none)";
        power.perform(
            PowerOperation::apply(501, lease.encode(), [&](const std::string& text) { reply = text; }));
        ASSERT_EQ(reply, "");
        ASSERT_TRUE(machine.sleepDisabled && machine.marker);
        // Drops what the apply recorded, so that the expected list starts with the stop's own
        // calls.
        machine.calls.clear();

        HelperStop::Options options;
        // Throwing EAGAIN stands for a thread that cannot be created; its message is the text in
        // parentheses in the first case's log line.
        options.start = [&](std::function<void()> work) {
            if (c.watch == Watch::noThread)
                throw std::system_error(EAGAIN, std::generic_category());
            return std::thread(std::move(work));
        };
        std::vector<double> limits;
        // Returning means the limit passed, throwing CancellationError that the stop ended first.
        // The seconds are noted before that choice, so both watched cases leave one entry.
        options.wait = [&](double seconds, const CancellationToken& cancellation) {
            limits.push_back(seconds);
            if (c.watch == Watch::tooLong)
                return;
            // Blocks without a timeout until the token's descriptor is readable; a negative
            // result, as from an interrupting signal, polls again.
            pollfd cancelled{cancellation.descriptor(), POLLIN, 0};
            while (::poll(&cancelled, 1, -1) < 0) {
            }
            throw runtime::CancellationError();
        };
        int expired = 0;
        options.expire = [&] { ++expired; };
        HelperStop(platform::Logger("test", "Power", log), options)
            .run([&] { machine.calls.push_back("end serving"); }, power);

        // Serving ends first; the lease then ends with sleep restored and the marker gone.
        EXPECT_EQ(machine.calls,
                  (std::vector<std::string>{"end serving", "exists", "write 0", "read", "remove"}));
        EXPECT_FALSE(machine.sleepDisabled);
        EXPECT_FALSE(machine.marker);
        EXPECT_EQ(expired, c.expired ? 1 : 0);
        EXPECT_THAT(log->messages(), Contains(c.logged));
        // Expected even when the limit passes, because expire merely counts here and lets the stop
        // run to its end.
        EXPECT_THAT(log->messages(), Contains("Stopped"));
        EXPECT_EQ(limits, c.watch == Watch::noThread ? std::vector<double>{}
                                                     : std::vector<double>{HelperStop::kLimit});
        if (!c.expired) {
            EXPECT_THAT(log->messages(), Not(Contains(HasSubstr("too long"))));
        }
    }
}

}  // namespace
}  // namespace zavrino
