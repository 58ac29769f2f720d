/*
 * Measures an uncancelled wait on the continuous clock against kSeconds, and checks that a
 * cancelled one throws instead of returning.
 */
#include "helper/VerificationWait.hpp"

#include <gtest/gtest.h>

#include "common/ContinuousTimeSeconds.hpp"
#include "runtime/CancellationError.hpp"

namespace zavrino {
namespace {

TEST(VerificationWaitTest, PausesForATenthOfASecondOfContinuousTime) {
    VerificationWait pause;
    const double before = continuousTimeSeconds();
    pause.wait();
    EXPECT_GE(continuousTimeSeconds() - before, VerificationWait::kSeconds);
    EXPECT_FALSE(pause.isCancelled());
}

TEST(VerificationWaitTest, ACancelledPauseAndEveryLaterOneFailAtOnce) {
    VerificationWait pause;
    pause.cancel();
    EXPECT_TRUE(pause.isCancelled());
    EXPECT_THROW(pause.wait(), runtime::CancellationError);
    // The second call shows that throwing does not use up the cancellation, so the object stays
    // cancelled.
    EXPECT_THROW(pause.wait(), runtime::CancellationError);
}

}  // namespace
}  // namespace zavrino
