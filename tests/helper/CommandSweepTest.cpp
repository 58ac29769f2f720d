#include "helper/runtime/CommandSweep.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "ProcessTable.hpp"

namespace zavrino {
namespace {

using testing::eventually;
using testing::testChild;

/// A hanging run of the test child with exactly `environment` that is nobody's child of ours (its parent
/// has ended), pinned by a pidfd.
int orphanRun(std::vector<std::string> environment) {
    int report[2];
    EXPECT_EQ(::pipe(report), 0);
    const pid_t middle = ::fork();
    if (middle == 0) {
        std::vector<std::string> texts{testChild().string(), "hang"};
        std::vector<char*> argv{texts[0].data(), texts[1].data(), nullptr};
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_t run = 0;
        if (::posix_spawn(&run, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
            ::_exit(1);
        [[maybe_unused]] const ssize_t ignored = ::write(report[1], &run, sizeof run);
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t run = 0;
    EXPECT_EQ(::read(report[0], &run, sizeof run), static_cast<ssize_t>(sizeof run));
    ::close(report[0]);
    ::waitpid(middle, nullptr, 0);
    return static_cast<int>(::syscall(SYS_pidfd_open, run, 0));
}

bool ended(int pidfd) {
    pollfd item{pidfd, POLLIN, 0};
    return ::poll(&item, 1, 0) > 0;
}

TEST(CommandSweepTest, EndsTheRunsWithExactlyTheEnvironmentAndNothingElse) {
    // A value of this run's own, so that nothing else on the machine can match.
    const std::string mark = "ZAVRINO_SWEEP=" + std::to_string(std::random_device()());
    const std::vector<std::string> environment{mark, "LC_ALL=C"};
    const int left = orphanRun(environment);
    const int more = orphanRun({mark, "LC_ALL=C", "EXTRA=1"});
    const int reordered = orphanRun({"LC_ALL=C", mark});
    ASSERT_GE(left, 0);
    ASSERT_GE(more, 0);
    ASSERT_GE(reordered, 0);

    EXPECT_EQ(CommandSweep::endRuns(testChild(), environment), 1u);
    EXPECT_TRUE(eventually([&] { return ended(left); }));
    EXPECT_FALSE(ended(more));
    EXPECT_FALSE(ended(reordered));
    EXPECT_EQ(CommandSweep::endRuns(testChild(), environment), 0u);
    for (int pidfd : {left, more, reordered}) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        ::close(pidfd);
    }
}

}  // namespace
}  // namespace zavrino
