/*
 * Leaves three orphaned runs of one program behind and checks that the sweep ends just the run
 * whose environment equals the given one, entry for entry and in the same order. The runs are held
 * by pidfds, so the test can ask about them and end them without being their parent.
 */
#include "helper/runtime/CommandSweep.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "ProcessTable.hpp"

namespace zavrino {
namespace {

using testing::ended;
using testing::eventually;
using testing::orphanRun;
using testing::testChild;

TEST(CommandSweepTest, EndsTheRunsWithExactlyTheEnvironmentAndNothingElse) {
    // A value of this run's own, so that nothing else on the machine can match.
    const std::string mark = "ZAVRINO_SWEEP=" + std::to_string(std::random_device()());
    const std::vector<std::string> environment{mark, "LC_ALL=C"};
    const int left = orphanRun(testChild(), environment);
    // This one holds the whole wanted environment and one entry more, so a search for the entries
    // alone would wrongly match it.
    const int more = orphanRun(testChild(), {mark, "LC_ALL=C", "EXTRA=1"});
    const int reordered = orphanRun(testChild(), {"LC_ALL=C", mark});
    ASSERT_GE(left, 0);
    ASSERT_GE(more, 0);
    ASSERT_GE(reordered, 0);

    EXPECT_EQ(CommandSweep::endRuns(testChild(), environment), 1u);
    EXPECT_TRUE(eventually([&] { return ended(left); }));
    EXPECT_FALSE(ended(more));
    EXPECT_FALSE(ended(reordered));
    // The match is gone by now, and the two near misses still running must not be counted.
    EXPECT_EQ(CommandSweep::endRuns(testChild(), environment), 0u);
    // Ends the two runs the sweep rightly spared, which nothing else would; for the one already
    // ended the signal has no effect.
    for (int pidfd : {left, more, reordered}) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        ::close(pidfd);
    }
}

}  // namespace
}  // namespace zavrino
