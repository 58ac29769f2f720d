/*
 * Starts a small test program through ChildProcess and checks its environment, its end at a
 * deadline and that no child is left behind. Each launch goes through launchOf, and ownChildren
 * shows whether the test process still has children, so a test here depends on the ones before it
 * having reaped theirs. The last test needs a process that can be killed, so it forks one and
 * follows the grandchild through a pidfd.
 */
#include "helper/runtime/ChildProcess.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "ProcessTable.hpp"
#include "TempDir.hpp"

namespace zavrino {
namespace {

using testing::eventually;
using ::testing::IsEmpty;
using testing::ownChildren;
using testing::testChild;

// The grace period is a tenth of a second, so that the tests that wait it out stay quick; the
// timing checks below count on this value.
ChildProcess::Launch launchOf(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
    return {.executable = testChild().string(),
            .arguments = std::move(arguments),
            .environment = std::move(environment),
            .outputLimit = 65536,
            .errorLimit = 65536,
            .gracePeriod = 0.1};
}

TEST(ChildProcessTest, TheChildGetsExactlyTheEnvironmentGiven) {
    const std::vector<std::vector<std::string>> environments = {
        {},
        {"A=1"},
        {"PATH=/nowhere", "WITH SPACE=two words", "EMPTY=", "ü=ß"},
    };
    for (const auto& environment : environments) {
        SCOPED_TRACE(::testing::PrintToString(environment));
        ChildProcess child(launchOf({"environment"}, environment));
        const auto outcome = child.collect(ContinuousDeadline::after(10), {});
        ASSERT_TRUE(outcome);
        // The child prints one entry per line in the order given, so {"A=1"} must come back as
        // "A=1" and a newline, and an empty environment as no output at all.
        std::string expected;
        for (const std::string& entry : environment)
            expected += entry + "\n";
        EXPECT_EQ(outcome->standardOutput, expected);
        EXPECT_EQ(outcome->processID, child.processID());
        EXPECT_TRUE(outcome->termination.succeeded());
    }
}

TEST(ChildProcessTest, ADeadlineKillsAChildThatIgnoresTheGracefulSignalAGracePeriodLater) {
    testing::TempDir folder;
    const auto gotSigterm = folder / "got-sigterm";
    const auto ready = folder / "ready";
    ChildProcess child(launchOf({"ignore-term", gotSigterm.string(), ready.string()}));
    // Only a child that has set up its handler can ignore the signal.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.collect(ContinuousDeadline::after(0.05), {}));
    const auto returned = std::filesystem::file_time_type::clock::now();
    // The deadline of 0.05 s and the grace period of 0.1 s follow each other, so collect cannot
    // return in less than 0.15 s.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.05 + 0.1);
    EXPECT_THAT(ownChildren(), IsEmpty());
    ASSERT_TRUE(std::filesystem::exists(gotSigterm)) << "no SIGTERM before the kill";
    // From the child's note of SIGTERM to the return after SIGKILL and reaping: the grace period, not more.
    const double sinceSigterm =
        std::chrono::duration<double>(returned - std::filesystem::last_write_time(gotSigterm)).count();
    EXPECT_LT(sinceSigterm, 1.0);
}

TEST(ChildProcessTest, GoingAwayEndsAndReapsARunningChild) {
    {
        ChildProcess child(launchOf({"hang"}));
        // Exactly one child, and the right one; without this the empty list after the block would
        // prove nothing.
        EXPECT_THAT(ownChildren(), ::testing::ElementsAre(child.processID()));
    }
    EXPECT_THAT(ownChildren(), IsEmpty());
}

/// Whether the process behind `pidfd` has ended.
bool ended(int pidfd) {
    pollfd item{pidfd, POLLIN, 0};
    return ::poll(&item, 1, 0) > 0;
}

TEST(ChildProcessTest, AChildDiesWithAParentThatIsKilled) {
    // Carries the grandchild's process ID back, since memory is no longer shared after the fork.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t parent = ::fork();
    if (parent == 0) {
        // The parent-to-be-killed: starts a child that would hang for ever, tells who it is, and waits.
        try {
            ChildProcess child(launchOf({"hang"}));
            const pid_t pid = child.processID();
            [[maybe_unused]] const ssize_t ignored = ::write(report[1], &pid, sizeof pid);
            while (true)
                ::pause();
        } catch (...) {
            ::_exit(1);
        }
    }
    ::close(report[1]);
    pid_t orphan = 0;
    // Blocks until the ID arrives. The write end is closed here first, so if the forked process
    // fails early the read returns 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(report[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    ::close(report[0]);
    // The grandchild is not a child of this process, so waitpid cannot watch it. A pidfd can, and
    // it keeps meaning this process even if the number is used again.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, orphan, 0));
    ASSERT_GE(pidfd, 0);
    // Still running before the kill, so its end afterwards is owed to the parent's death.
    EXPECT_FALSE(ended(pidfd));

    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return ended(pidfd); }));
    ::close(pidfd);
}

}  // namespace
}  // namespace zavrino
