/*
 * Checks that a token follows the source it came from: after a cancel its flag, its pollable
 * descriptor and its throwing check agree, and stay that way. A wait on a token ends either
 * because its time has passed or with CancellationError, also when the cancel comes from another
 * thread.
 */
#include "helper/runtime/CancellationToken.hpp"

#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "helper/runtime/CancellationSource.hpp"
#include "runtime/CancellationError.hpp"

namespace zavrino {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool readable(int descriptor) {
    // The zero time-out makes this a snapshot that does not block. For a negative descriptor poll
    // skips the entry and returns 0, so the answer is false.
    pollfd watched{descriptor, POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1;
}

TEST(CancellationTokenTest, ADefaultTokenIsNeverCancelled) {
    const CancellationToken token;
    EXPECT_FALSE(token.isCancelled());
    EXPECT_EQ(token.descriptor(), -1);
    EXPECT_NO_THROW(token.throwIfCancelled());
}

TEST(CancellationTokenTest, CancellingReachesEveryTokenAndStays) {
    CancellationSource source;
    const CancellationToken first = source.token();
    const CancellationToken second = first;
    EXPECT_FALSE(readable(first.descriptor()));
    source.cancel();
    // A second cancel must change nothing; the loop below would show it if it did.
    source.cancel();
    for (const CancellationToken& token : {first, second, source.token()}) {
        EXPECT_TRUE(token.isCancelled());
        EXPECT_TRUE(readable(token.descriptor()));
        EXPECT_THROW(token.throwIfCancelled(), runtime::CancellationError);
    }
    EXPECT_TRUE(source.isCancelled());
}

TEST(CancellationTokenTest, AWaitLastsItsTimeUnlessCancelled) {
    const auto start = Clock::now();
    // The temporary source lives until the end of the full expression, so it is still there during
    // the wait.
    CancellationSource().token().waitFor(0.02);
    EXPECT_GE(secondsSince(start), 0.02);

    CancellationSource cancelled;
    cancelled.cancel();
    EXPECT_THROW(cancelled.token().waitFor(3600), runtime::CancellationError);
}

TEST(CancellationTokenTest, CancellingFromAnotherThreadEndsAWait) {
    CancellationSource source;
    const auto start = Clock::now();
    std::thread canceller([&] { source.cancel(); });
    EXPECT_THROW(source.token().waitFor(3600), runtime::CancellationError);
    canceller.join();
    // The wait asked for an hour, so less than a minute proves that the cancel ended it, whether
    // it came before the wait or during it.
    EXPECT_LT(secondsSince(start), 60);
}

}  // namespace
}  // namespace zavrino
