/*
 * Runs the same test program through a CommandSpawner, a separate process that starts the children
 * on the caller's behalf. The tests hold it to the runner's results and exceptions, and add what
 * the extra process brings: it shares no later descriptors with its maker, survives failed runs
 * and stop signals, is reaped when it dies, and dies with its maker along with the child it is
 * running. Children are therefore looked for under the spawner with childrenOf, while ownChildren
 * is about the spawner itself.
 */
#include "helper/runtime/CommandSpawner.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "ProcessTable.hpp"
#include "TempDir.hpp"
#include "helper/runtime/CancellationSource.hpp"
#include "helper/runtime/ChildProcessError.hpp"
#include "helper/runtime/CommandError.hpp"
#include "helper/runtime/CommandRunner.hpp"
#include "runtime/CancellationError.hpp"

namespace zavrino {
namespace {

namespace fs = std::filesystem;
using testing::childrenOf;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::IsEmpty;
using testing::ownChildren;
using testing::testChild;
using Clock = std::chrono::steady_clock;

// The last two numbers are the output and error limits, 16384 and 4096 bytes, which the overrun
// below has to exceed.
CommandResult runChild(CommandSpawner& spawner, std::vector<std::string> arguments, double timeout = 10,
                       const CancellationToken& cancellation = {}) {
    return spawner.run(testChild().string(), arguments, timeout, 16384, 4096, cancellation);
}

/// The sockets a process holds, as /proc shows their targets ("socket:[inode]").
std::vector<std::string> socketsOf(pid_t pid) {
    std::vector<std::string> sockets;
    std::error_code error;
    // With an error code the iterator does not throw: if the directory cannot be opened the loop
    // has no entries and the result is empty.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        // A descriptor may be closed between the listing and this read. The target is then empty
        // and is passed over.
        std::error_code unreadable;
        const std::string target = fs::read_symlink(entry.path(), unreadable).string();
        if (target.rfind("socket:", 0) == 0)
            sockets.push_back(target);
    }
    return sockets;
}

bool hasEnded(pid_t pid) {
    // Zeroed first, because waitid with WNOHANG also returns 0 when nothing has ended, and then
    // si_pid tells the two apart.
    siginfo_t info{};
    // WNOWAIT leaves the ended process as a zombie, so the reaping that the test checks is still
    // left to the spawner object.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
}

TEST(CommandSpawnerTest, RunsAsTheRunnerDoesFromAProcessThatHoldsNothingOpenedSince) {
    const auto spawner = CommandSpawner::start();
    // Opened afterwards, the careless way (inherited across exec): what the maker holds from now on, a
    // connection say, never reaches the spawner or its children.
    int connection[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, connection), 0);
    struct stat held {};
    // For a socket the inode number is the one in its /proc target, so it can be looked for in the
    // spawner's list below.
    ASSERT_EQ(::fstat(connection[0], &held), 0);

    struct Case {
        std::vector<std::string> arguments;
        bool succeeded;
        const char* termination;
        const char* output;
    };
    const Case cases[] = {
        {{"exit", "0"}, true, "exited(0)", ""},
        {{"exit", "3"}, false, "exited(3)", ""},
        {{"signal", "9"}, false, "signaled(9)", ""},
        {{"arguments", "a b", "", "ü"}, true, "exited(0)", "a b\n\nü\n"},
        {{"environment"}, true, "exited(0)", "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLC_ALL=C\n"},
        {{"descriptors"}, true, "exited(0)", "0\n1\n2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.termination + std::string(" ") + c.arguments.front());
        const CommandResult result = runChild(*spawner, c.arguments);
        EXPECT_EQ(result.succeeded, c.succeeded);
        EXPECT_EQ(result.termination, c.termination);
        EXPECT_EQ(result.standardOutput, c.output);
        EXPECT_GT(result.processID, 0);
        // The child's parent is the spawner and not this process, so the run did go through it.
        EXPECT_EQ(result.parentProcessID, spawner->processID());
    }
    EXPECT_EQ(runChild(*spawner, {"write-err", "5"}).standardError, "xxxxx");
    // Its one socket is its channel to us; ours are not among them.
    const auto sockets = socketsOf(spawner->processID());
    EXPECT_EQ(sockets.size(), 1u);
    // The count alone would not show whose socket it is: an inherited one in place of the channel
    // would also make one.
    EXPECT_THAT(sockets, ::testing::Not(::testing::Contains("socket:[" + std::to_string(held.st_ino) + "]")));
    EXPECT_THAT(childrenOf(spawner->processID()), IsEmpty());
    ::close(connection[0]);
    ::close(connection[1]);
}

TEST(CommandSpawnerTest, TimeOutsCancelsAndFailuresEndAndReapTheChildAndTheSpawnerServesOn) {
    const auto spawner = CommandSpawner::start();
    const pid_t spawnerID = spawner->processID();

    auto start = Clock::now();
    // The error comes out of this call as it would from a local run, although the time-out struck
    // a child of another process.
    EXPECT_THROW(runChild(*spawner, {"hang"}, 0.2), CommandError);
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 0.2);
    EXPECT_THAT(childrenOf(spawnerID), IsEmpty());

    try {
        // 20000 bytes are over the limit of 16384, and the child would hang afterwards, so the
        // overrun has to end it.
        runChild(*spawner, {"write-out", "20000", "hang"});
        ADD_FAILURE() << "no failure";
    } catch (const ChildProcessError& error) {
        EXPECT_EQ(error.reason(), ChildProcessError::Reason::outputLimitExceeded);
    }
    try {
        spawner->run("/nonexistent/pmset", {}, 10, 16384, 4096);
        ADD_FAILURE() << "started";
    } catch (const ChildProcessError& error) {
        EXPECT_EQ(error.reason(), ChildProcessError::Reason::startFailed);
        // The description names the program; what follows the colon is the system's text and is
        // left open.
        EXPECT_THAT(error.description(), ::testing::StartsWith("could not start /nonexistent/pmset: "));
    }

    // A child that ignores the graceful signal: the cancel ends it a grace period later.
    testing::TempDir folder;
    const auto gotSigterm = folder / "got-sigterm";
    const auto ready = folder / "ready";
    CancellationSource source;
    // The future carries the exception out of the other thread, and get throws it again below.
    auto cancelled = std::async(std::launch::async, [&] {
        runChild(*spawner, {"ignore-term", gotSigterm.string(), ready.string()}, 60, source.token());
    });
    // Without its handler in place the child would die of the first signal, and the grace period
    // could not be measured.
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
    start = Clock::now();
    source.cancel();
    EXPECT_THROW(cancelled.get(), runtime::CancellationError);
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), CommandRunner::gracePeriod);
    EXPECT_TRUE(fs::exists(gotSigterm)) << "no SIGTERM before the kill";
    EXPECT_THAT(childrenOf(spawnerID), IsEmpty());

    // The stop signals a service manager sends the whole group leave it serving.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::kill(spawnerID, signal);
    // The signals were sent just before, so an answer to this run shows that the spawner took none
    // of them as a reason to stop.
    EXPECT_EQ(runChild(*spawner, {"arguments", "still"}).standardOutput, "still\n");
    // The same ID as at the start: no failure above led to a new spawner.
    EXPECT_EQ(spawner->processID(), spawnerID);
}

TEST(CommandSpawnerTest, ASpawnerThatHasGoneIsReapedAndEveryRunSaysSo) {
    // Gone while idle: nothing is started.
    {
        const auto spawner = CommandSpawner::start();
        const pid_t spawnerID = spawner->processID();
        ::kill(spawnerID, SIGKILL);
        // kill returns before the process has ended. The first run must meet a spawner that is
        // already gone, or it might fail in another way.
        ASSERT_TRUE(eventually([&] { return hasEnded(spawnerID); }));
        // The second run finds the spawner already known to be gone and must give the same reason
        // as the first.
        for (int run = 0; run < 2; ++run) {
            try {
                runChild(*spawner, {"exit", "0"});
                ADD_FAILURE() << "ran";
            } catch (const ChildProcessError& error) {
                EXPECT_EQ(error.reason(), ChildProcessError::Reason::spawnerGone);
            }
        }
        EXPECT_THAT(ownChildren(), IsEmpty());
    }
    // Gone during a run: the child goes with it.
    const auto spawner = CommandSpawner::start();
    const pid_t spawnerID = spawner->processID();
    auto running = std::async(std::launch::async, [&] { runChild(*spawner, {"hang"}, 60); });
    // The kill has to land while the child runs; earlier it would be the idle case above, with
    // another reason.
    ASSERT_TRUE(eventually([&] { return childrenOf(spawnerID).size() == 1; }));
    // Pinned while the child is surely there. Once the spawner is dead, its children can no longer
    // be found through it.
    const int pinned = static_cast<int>(::syscall(SYS_pidfd_open, childrenOf(spawnerID).front(), 0));
    ASSERT_GE(pinned, 0);
    ::kill(spawnerID, SIGKILL);
    try {
        running.get();
        ADD_FAILURE() << "ran to its end";
    } catch (const ChildProcessError& error) {
        // Here a child had been started and its end can no longer be learned, so the reason
        // differs from the spawnerGone of a run that started nothing.
        EXPECT_EQ(error.reason(), ChildProcessError::Reason::watchFailed);
    }
    EXPECT_TRUE(eventually([&] { return testing::ended(pinned); })) << "the child outlived its spawner";
    ::close(pinned);
    EXPECT_THROW(runChild(*spawner, {"exit", "0"}), ChildProcessError);
    EXPECT_THAT(ownChildren(), IsEmpty());
}

TEST(CommandSpawnerTest, TheSpawnerAndItsChildDieWithAMakerThatIsKilled) {
    // Brings the spawner's ID out of the forked maker, which has its own copy of memory.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t maker = ::fork();
    if (maker == 0) {
        try {
            const auto spawner = CommandSpawner::start();
            const pid_t spawnerID = spawner->processID();
            [[maybe_unused]] const ssize_t ignored = ::write(report[1], &spawnerID, sizeof spawnerID);
            // Keeps the maker inside a run when it is killed, so that neither it nor its spawner
            // object gets to clean up.
            runChild(*spawner, {"hang"}, 600);
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(report[1]);
    pid_t spawnerID = 0;
    ASSERT_EQ(::read(report[0], &spawnerID, sizeof spawnerID), static_cast<ssize_t>(sizeof spawnerID));
    ::close(report[0]);
    // The ID is written before the run begins, so the child may not exist yet.
    ASSERT_TRUE(eventually([&] { return childrenOf(spawnerID).size() == 1; }));
    // Neither process is a child of this one. The pidfds are opened before the kill, while both
    // still exist, and stay tied to them.
    const int spawnerPin = static_cast<int>(::syscall(SYS_pidfd_open, spawnerID, 0));
    const int childPin = static_cast<int>(::syscall(SYS_pidfd_open, childrenOf(spawnerID).front(), 0));
    ASSERT_GE(spawnerPin, 0);
    ASSERT_GE(childPin, 0);

    ::kill(maker, SIGKILL);
    ::waitpid(maker, nullptr, 0);
    // Both must go: a spawner that died alone would leave the hanging child behind.
    EXPECT_TRUE(eventually([&] { return testing::ended(spawnerPin) && testing::ended(childPin); }));
    ::close(spawnerPin);
    ::close(childPin);
}

}  // namespace
}  // namespace zavrino
