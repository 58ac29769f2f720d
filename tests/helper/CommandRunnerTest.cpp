/*
 * Runs a small test program through CommandRunner and checks both what comes back (termination,
 * output, error) and what the child was given (arguments, environment, descriptors, signal state).
 * Failures are told apart by exception: CommandError for a time-out, ChildProcessError with a
 * reason for start, watch and output-limit failures, CancellationError for a cancel. After the
 * ways a run can end, ownChildren must be empty, which shows that the runner reaped its child
 * before it returned or threw. Tests that cancel a running child do so from the main thread while
 * a second thread sits in the run.
 */
#include "helper/runtime/CommandRunner.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ProcessTable.hpp"
#include "TempDir.hpp"
#include "helper/runtime/CancellationSource.hpp"
#include "helper/runtime/ChildProcessError.hpp"
#include "helper/runtime/CommandError.hpp"
#include "runtime/CancellationError.hpp"

namespace zavrino {
namespace {

using ::testing::ElementsAre;
using testing::eventually;
using ::testing::IsEmpty;
using testing::ownChildren;
using testing::testChild;
using Clock = std::chrono::steady_clock;

// The two limits differ, so a runner that mixed up the streams would fail the tests at the limit.
constexpr std::size_t outputLimit = 16384;
constexpr std::size_t errorLimit = 4096;

CommandResult runChild(std::vector<std::string> arguments, double timeout = 10,
                       const CancellationToken& cancellation = {}) {
    return CommandRunner().run(testChild().string(), arguments, timeout, outputLimit, errorLimit,
                               cancellation);
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(CommandRunnerTest, ReportsHowTheChildEnded) {
    struct Case {
        std::vector<std::string> arguments;
        bool succeeded;
        const char* termination;
    };
    const Case cases[] = {
        {{"exit", "0"}, true, "exited(0)"},        {{"exit", "1"}, false, "exited(1)"},
        {{"exit", "255"}, false, "exited(255)"},   {{"signal", "9"}, false, "signaled(9)"},
        {{"signal", "15"}, false, "signaled(15)"},
    };
    for (const Case& c : cases) {
        // Names the failing case in the output, as the loop shares its expectations.
        SCOPED_TRACE(c.termination);
        const CommandResult result = runChild(c.arguments);
        EXPECT_EQ(result.succeeded, c.succeeded);
        EXPECT_EQ(result.termination, c.termination);
        EXPECT_GT(result.processID, 0);
        // The ID must be the child's own, not that of the process that asked.
        EXPECT_NE(result.processID, ::getpid());
    }
    EXPECT_THAT(ownChildren(), IsEmpty());
}

TEST(CommandRunnerTest, PassesTheArgumentsExactly) {
    // An empty argument must survive as an empty line, and "*" and "$HOME" must come through as
    // they are, which shows that no shell expands them.
    const CommandResult result = runChild({"arguments", "a b", "", "*", "$HOME", "ü"});
    EXPECT_EQ(result.standardOutput, "a b\n\n*\n$HOME\nü\n");
    EXPECT_EQ(result.standardError, "");
}

TEST(CommandRunnerTest, TheChildSeesOnlyTheFixedSearchPathAndLocale) {
    ::setenv("ZAVRINO_SECRET_OF_THE_DAEMON", "not for children", 1);
    // The variable is set around this one run, so it is in the parent's environment at the moment
    // the child starts.
    const CommandResult result = runChild({"environment"});
    ::unsetenv("ZAVRINO_SECRET_OF_THE_DAEMON");
    EXPECT_EQ(result.standardOutput, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLC_ALL=C\n");
}

TEST(CommandRunnerTest, TheChildInheritsNoDescriptorAndReadsNothing) {
    // Opened the careless way, without close-on-exec, as a library on another thread might.
    const int leaky = ::open("/dev/null", O_RDONLY);
    int leakyPipe[2];
    ASSERT_EQ(::pipe(leakyPipe), 0);
    // The three descriptors opened above lack close-on-exec and would be listed here if the runner
    // left closing to that flag.
    EXPECT_EQ(runChild({"descriptors"}).standardOutput, "0\n1\n2\n");
    EXPECT_EQ(runChild({"stdin"}).standardOutput, "eof\n");
    ::close(leaky);
    ::close(leakyPipe[0]);
    ::close(leakyPipe[1]);
}

TEST(CommandRunnerTest, TheChildStartsWithDefaultSignalHandling) {
    // The daemon ignores SIGPIPE; a thread may block signals. Neither may reach the child.
    struct sigaction ignore {
    }, previous{};
    // An ignored signal and a blocked mask both survive exec, so the child has them unless the
    // runner resets them.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    sigset_t blocked, previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    // The child sends itself the signal. Were it still ignored or blocked, the child would live on
    // and end in some other way than by the signal expected below.
    const CommandResult pipe = runChild({"signal", std::to_string(SIGPIPE)});
    const CommandResult term = runChild({"signal", std::to_string(SIGTERM)});
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(pipe.termination, "signaled(" + std::to_string(SIGPIPE) + ")");
    EXPECT_EQ(term.termination, "signaled(" + std::to_string(SIGTERM) + ")");
}

TEST(CommandRunnerTest, DecodesOutputAsUtf8ReplacingWhatIsNone) {
    struct Case {
        const char* hex;
        const char* text;
    };
    // The number of replacement characters matters. In 61ff62 the byte ff stands alone and gives
    // one; e282 is the start of a valid sequence cut short and gives one as a whole; eda080 would
    // be a surrogate, which ed a0 cannot begin, so each of its three bytes gives one; c0 is no
    // valid lead byte, so c0af gives two.
    const Case cases[] = {
        {"68c3a9", "hé"},         {"e282ac", "€"},    {"f09f9880", "😀"},
        {"61ff62", "a\uFFFDb"},   {"e282", "\uFFFD"}, {"eda080", "\uFFFD\uFFFD\uFFFD"},
        {"c0af", "\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(runChild({"bytes", c.hex}).standardOutput, c.text);
    }
}

TEST(CommandRunnerTest, TimesOutAfterEndingAndReapingTheChild) {
    const auto start = Clock::now();
    try {
        runChild({"hang"}, 0.2);
        FAIL() << "no time-out";
    } catch (const CommandError& error) {
        // A time-out has an exception type of its own and is not one of the ChildProcessError
        // reasons.
        EXPECT_EQ(error, CommandError(CommandError::Code::timedOut));
    }
    EXPECT_GE(secondsSince(start), 0.2);
    EXPECT_THAT(ownChildren(), IsEmpty());
}

TEST(CommandRunnerTest, OutputUpToTheLimitIsKept) {
    // The limits are inclusive: exactly 16384 bytes of output and 4096 of error text pass, and one
    // byte more fails in the next test.
    EXPECT_EQ(runChild({"write-out", std::to_string(outputLimit)}).standardOutput.size(), outputLimit);
    EXPECT_EQ(runChild({"write-err", std::to_string(errorLimit)}).standardError.size(), errorLimit);
}

TEST(CommandRunnerTest, OutputOverTheLimitFailsAndEndsTheChildAtOnce) {
    const std::vector<std::vector<std::string>> overruns = {
        {"write-out", std::to_string(outputLimit + 1), "hang"},
        {"write-out", "1000000", "hang"},
        {"write-err", std::to_string(errorLimit + 1)},
    };
    for (const auto& arguments : overruns) {
        SCOPED_TRACE(arguments[0] + " " + arguments[1]);
        const auto start = Clock::now();
        try {
            // The children that hang after writing would last until the time-out of 30 s, so
            // returning within 10 s shows that the overrun itself ended the run.
            runChild(arguments, 30);
            ADD_FAILURE() << "no failure";
        } catch (const ChildProcessError& error) {
            EXPECT_EQ(error.reason(), ChildProcessError::Reason::outputLimitExceeded);
        }
        EXPECT_LT(secondsSince(start), 10) << "waited for the time-out";
        EXPECT_THAT(ownChildren(), IsEmpty());
    }
}

TEST(CommandRunnerTest, AProgramThatCannotStartFails) {
    // A missing file, a relative path, an empty path and a directory must look the same to the
    // caller: startFailed, without a result.
    for (const std::string executable : {"/nonexistent/pmset", "relative/pmset", "", "/"}) {
        SCOPED_TRACE(executable);
        try {
            CommandRunner().run(executable, {}, 10, outputLimit, errorLimit);
            ADD_FAILURE() << "started";
        } catch (const ChildProcessError& error) {
            EXPECT_EQ(error.reason(), ChildProcessError::Reason::startFailed);
        }
    }
    EXPECT_THAT(ownChildren(), IsEmpty());
}

TEST(CommandRunnerTest, ACallerCancelledBeforehandStartsNothing) {
    CancellationSource source;
    source.cancel();
    // A program that cannot start shows that no start was tried.
    EXPECT_THROW(CommandRunner().run("/nonexistent/pmset", {}, 10, outputLimit, errorLimit, source.token()),
                 runtime::CancellationError);
}

TEST(CommandRunnerTest, CancellingARunEndsAndReapsTheChild) {
    CancellationSource source;
    const auto start = Clock::now();
    // An exception may not leave a thread's function, as that would end the process, so it is
    // carried to the main thread here and read after the join.
    std::exception_ptr failure;
    std::thread caller([&] {
        try {
            runChild({"hang"}, 60, source.token());
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // Cancelling before the child exists would test the refusal to start, which the previous test
    // covers, and not the end of a running child.
    EXPECT_TRUE(eventually([] { return !ownChildren().empty(); }));
    source.cancel();
    caller.join();
    EXPECT_THROW(std::rethrow_exception(failure), runtime::CancellationError);
    // The run's own time-out is 60 s, so 30 s leaves no doubt that the cancel ended it.
    EXPECT_LT(secondsSince(start), 30);
    EXPECT_THAT(ownChildren(), IsEmpty());
}

TEST(CommandRunnerTest, CancellingKillsAChildThatIgnoresTheGracefulSignalAfterTheGracePeriod) {
    testing::TempDir folder;
    const auto gotSigterm = folder / "got-sigterm";
    const auto ready = folder / "ready";
    CancellationSource source;
    std::exception_ptr failure;
    std::thread caller([&] {
        try {
            runChild({"ignore-term", gotSigterm.string(), ready.string()}, 60, source.token());
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // The child makes this file once its handler is in place. A SIGTERM before that would kill it
    // at once, and the grace period would not be seen.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }));
    const auto cancelled = Clock::now();
    source.cancel();
    caller.join();
    // Measured from just before the cancel, so the whole grace period must fit in: the child may
    // not be killed early.
    EXPECT_GE(secondsSince(cancelled), CommandRunner::gracePeriod);
    EXPECT_THROW(std::rethrow_exception(failure), runtime::CancellationError);
    EXPECT_TRUE(std::filesystem::exists(gotSigterm)) << "no SIGTERM before the kill";
    EXPECT_THAT(ownChildren(), IsEmpty());
}

// The body runs in a process of its own, so the lowered limit cannot harm other tests. With 0 to 2
// open, for example, the probes get 3 to 7; after they are closed the limit becomes 8, which
// leaves room for five descriptors and no sixth. The exit code tells what went wrong: 1 the run
// returned, 2 another reason, 3 another exception, 4 a child was left.
TEST(CommandRunnerTest, AChildThatCannotBeWatchedIsEndedAndReaped) {
    // Run where the descriptor table fills up exactly after the run's five own descriptors (/dev/null and
    // two pipes), so the pidfd cannot be opened.
    EXPECT_EXIT(
        {
            int probes[5];
            for (int& probe : probes)
                probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            const int highest = probes[4];
            for (int probe : probes)
                ::close(probe);
            rlimit original{};
            ::getrlimit(RLIMIT_NOFILE, &original);
            rlimit tight = original;
            tight.rlim_cur = static_cast<rlim_t>(highest + 1);
            ::setrlimit(RLIMIT_NOFILE, &tight);
            int outcome = 0;
            try {
                runChild({"hang"}, 60);
                outcome = 1;
            } catch (const ChildProcessError& error) {
                outcome = error.reason() == ChildProcessError::Reason::watchFailed ? 0 : 2;
            } catch (...) {
                outcome = 3;
            }
            ::setrlimit(RLIMIT_NOFILE, &original);
            if (outcome == 0 && !ownChildren().empty())
                outcome = 4;
            std::_Exit(outcome);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zavrino
