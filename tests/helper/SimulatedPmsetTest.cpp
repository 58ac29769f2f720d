/*
 * Runs the simulated pmset as a real child process and checks what each run leaves behind. A test
 * builds a machine, may leave faults in its files with writeFaults(), starts the program through
 * CommandRunner and then looks at the result or exception, the sleep setting and the recorded
 * calls. The faults have to be written before the run they are meant for, since files are the way
 * they reach the program. Failing runs are also checked for child processes left over.
 */
#include "platform/simulated/SimulatedPmset.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ProcessTable.hpp"
#include "SimulatedMachine.hpp"
#include "foundation/FileSystem.hpp"
#include "helper/runtime/CancellationSource.hpp"
#include "helper/runtime/ChildProcessError.hpp"
#include "helper/runtime/CommandError.hpp"
#include "helper/runtime/CommandRunner.hpp"
#include "runtime/CancellationError.hpp"

namespace zavrino {
namespace {

using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ownChildren;
using testing::SimulatedMachine;
using Clock = std::chrono::steady_clock;
using State = SimulatedSleepSetting::State;
using Reading = SimulatedSleepSetting::Reading;

// Whole readings, not bare flags: the setting can also be in a state without a value, such as
// rootDomainUnavailable, and that must not pass for "sleep enabled".
constexpr Reading sleepDisabled{State::value, true};
constexpr Reading sleepEnabled{State::value, false};

/// Runs the machine's pmset the way the daemon does.
CommandResult runPmset(const SimulatedMachine& machine, const std::vector<std::string>& arguments,
                       double timeout = 10) {
    // The timeout is in seconds. 16384 is the limit on standard output, which
    // OverlongOutputFailsTheRun goes past by a single byte.
    return CommandRunner().run(machine.pmset().executable().string(), arguments, timeout, 16384, 4096);
}

// Measured on the steady clock, so a change of the wall clock during a test cannot shift the
// result.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(SimulatedPmsetTest, SetsTheSleepSettingAndRecordsTheCall) {
    SimulatedMachine machine;
    const CommandResult disable = runPmset(machine, {"-a", "disablesleep", "1"});
    EXPECT_TRUE(disable.succeeded);
    EXPECT_EQ(disable.termination, "exited(0)");
    // Silence matters on success: SystemPower logs standard error of a pmset that succeeded as a
    // diagnostic.
    EXPECT_EQ(disable.standardError, "");
    EXPECT_EQ(machine.sleepSetting().read(), sleepDisabled);

    EXPECT_TRUE(runPmset(machine, {"-a", "disablesleep", "0"}).succeeded);
    EXPECT_EQ(machine.sleepSetting().read(), sleepEnabled);
    // A call is recorded as its arguments joined by single spaces, without the program's name,
    // oldest first.
    EXPECT_THAT(machine.pmset().calls(), ElementsAre("-a disablesleep 1", "-a disablesleep 0"));
}

TEST(SimulatedPmsetTest, RefusesEverythingElse) {
    // Only "-a disablesleep 0" and "-a disablesleep 1" are accepted. The entries depart from that
    // by a word too few or too many, another value, another flag or another setting.
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"-a"},
        {"-a", "disablesleep"},
        {"-a", "disablesleep", "2"},
        {"-a", "disablesleep", "true"},
        {"-a", "disablesleep", "1", "extra"},
        {"-b", "disablesleep", "1"},
        {"-a", "sleep", "1"},
        {"-g"},
    };
    SimulatedMachine machine;
    for (const auto& arguments : refused) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const CommandResult result = runPmset(machine, arguments);
        EXPECT_EQ(result.termination, "exited(1)");
        EXPECT_THAT(result.standardError, HasSubstr("pmset: "));
        // The setting starts out enabled and stays so through the loop, so a refused call that
        // still switched it, say by reading "2" as true, would show here.
        EXPECT_EQ(machine.sleepSetting().read(), sleepEnabled);
    }
    // Refused calls are recorded as well, the one without arguments included: nine refusals make
    // nine entries.
    EXPECT_EQ(machine.pmset().calls().size(), refused.size());
    EXPECT_EQ(machine.pmset().calls().back(), "-g");
}

TEST(SimulatedPmsetTest, ShowsTheFaultsLeftForIt) {
    struct Case {
        const char* name;
        SimulatedPmset::Faults faults;
        const char* termination;
        const char* standardError;
        std::size_t outputBytes;
        Reading after;
    };
    // A nonzero exit status goes with an unchanged setting, while text or output alone does not
    // keep the call from working. "left unchanged" is the deceptive one: it exits with 0 and
    // changes nothing.
    const Case cases[] = {
        {"exit status", {.exitStatus = 3}, "exited(3)", "", 0, sleepEnabled},
        {"exit status with a message",
         {.exitStatus = 1, .standardError = "no"},
         "exited(1)",
         "no",
         0,
         sleepEnabled},
        {"text on standard error",
         {.standardError = "warning\n"},
         "exited(0)",
         "warning\n",
         0,
         sleepDisabled},
        {"some output", {.standardOutputBytes = 100}, "exited(0)", "", 100, sleepDisabled},
        {"left unchanged", {.leaveUnchanged = true}, "exited(0)", "", 0, sleepEnabled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults and setting live in the machine, so each case needs a fresh one.
        SimulatedMachine machine;
        machine.pmset().writeFaults(c.faults);
        // Reading the faults back first tells a fault lost on its way through the files from one
        // the program does not act on.
        EXPECT_EQ(machine.pmset().readFaults(), c.faults);
        const CommandResult result = runPmset(machine, {"-a", "disablesleep", "1"});
        EXPECT_EQ(result.termination, c.termination);
        EXPECT_EQ(result.standardError, c.standardError);
        EXPECT_EQ(result.standardOutput.size(), c.outputBytes);
        EXPECT_EQ(machine.sleepSetting().read(), c.after);
    }
}

TEST(SimulatedPmsetTest, OverlongOutputFailsTheRun) {
    SimulatedMachine machine;
    machine.pmset().writeFaults({.standardOutputBytes = 16385});
    try {
        runPmset(machine, {"-a", "disablesleep", "1"});
        FAIL() << "no failure";
    } catch (const ChildProcessError& error) {
        EXPECT_EQ(error.reason(), ChildProcessError::Reason::outputLimitExceeded);
    }
    // The run has to reap its child on the throwing path too.
    EXPECT_THAT(ownChildren(), IsEmpty());
}

TEST(SimulatedPmsetTest, AHangingPmsetTimesOutAndIsEnded) {
    SimulatedMachine machine;
    machine.pmset().writeFaults({.hang = true});
    // Taken before the run starts, so an elapsed time below 0.2 can only mean that the runner gave
    // up early. There is no upper bound, which a busy machine could break.
    const auto start = Clock::now();
    EXPECT_THROW(runPmset(machine, {"-a", "disablesleep", "1"}, 0.2), CommandError);
    EXPECT_GE(secondsSince(start), 0.2);
    EXPECT_EQ(machine.sleepSetting().read(), sleepEnabled);
    EXPECT_THAT(ownChildren(), IsEmpty());
}

TEST(SimulatedPmsetTest, AHangingPmsetThatIgnoresSigtermIsKilledAfterTheGracePeriod) {
    SimulatedMachine machine;
    machine.pmset().writeFaults({.hang = true, .ignoreSigterm = true});
    CancellationSource source;
    std::exception_ptr failure;
    // run() blocks until the child is gone, so cancelling takes a second thread. The exception is
    // carried out by pointer, because one that leaves a thread's function ends the whole process;
    // it is read only after join().
    std::thread caller([&] {
        try {
            // The timeout of 60 seconds is far off, so that the cancellation is what ends the run.
            CommandRunner().run(machine.pmset().executable().string(), {"-a", "disablesleep", "1"}, 60, 16384,
                                4096, source.token());
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // A recorded call ignores SIGTERM already.
    ASSERT_TRUE(eventually([&] { return !machine.pmset().calls().empty(); }));
    const auto cancelled = Clock::now();
    source.cancel();
    caller.join();
    // Had SIGTERM ended the child, the run would have returned sooner. Lasting the whole grace
    // period shows that the runner waited it out before it killed.
    EXPECT_GE(secondsSince(cancelled), CommandRunner::gracePeriod);
    EXPECT_THROW(std::rethrow_exception(failure), runtime::CancellationError);
    EXPECT_EQ(machine.sleepSetting().read(), sleepEnabled);
    EXPECT_THAT(ownChildren(), IsEmpty());
}

TEST(SimulatedPmsetTest, AChangeAfterADelayArrivesThatLongAfterTheCall) {
    SimulatedMachine machine;
    machine.pmset().writeFaults({.changeDelayMilliseconds = 300});
    EXPECT_TRUE(runPmset(machine, {"-a", "disablesleep", "1"}).succeeded);
    // The call may return before the change has arrived, so its success says nothing about the
    // setting yet.
    ASSERT_TRUE(eventually([&] { return machine.sleepSetting().read() == sleepDisabled; }));
    // Both times come from the stand-in's own writes, so they do not depend on how fast this test looks.
    const auto called = std::filesystem::last_write_time(machine.pmset().callLog());
    const auto changed = std::filesystem::last_write_time(machine.sleepSetting().property());
    // The bound leaves 50 ms of room below the 300 ms asked for.
    EXPECT_GE(std::chrono::duration<double>(changed - called).count(), 0.25);
}

TEST(SimulatedPmsetTest, ASlowCallChangesTheSettingOnlyAtItsEndAndThenReturns) {
    SimulatedMachine machine;
    machine.pmset().writeFaults({.slowMilliseconds = 300});
    EXPECT_TRUE(runPmset(machine, {"-a", "disablesleep", "1"}).succeeded);
    // Read once and without waiting, unlike after a delayed change: a slow call has made its
    // change by the time it returns.
    EXPECT_EQ(machine.sleepSetting().read(), sleepDisabled);
    const auto called = std::filesystem::last_write_time(machine.pmset().callLog());
    const auto changed = std::filesystem::last_write_time(machine.sleepSetting().property());
    EXPECT_GE(std::chrono::duration<double>(changed - called).count(), 0.25);
}

TEST(SimulatedPmsetTest, WithoutARootDomainNothingCanBeSet) {
    SimulatedMachine machine;
    std::filesystem::remove_all(machine.sleepSetting().rootDomain());
    const CommandResult result = runPmset(machine, {"-a", "disablesleep", "1"});
    EXPECT_EQ(result.termination, "exited(1)");
    EXPECT_THAT(result.standardError, HasSubstr("IOPMrootDomain"));
    EXPECT_EQ(machine.sleepSetting().read().state, State::rootDomainUnavailable);
}

TEST(SimulatedPmsetTest, RefusesToRunOutsideASimulatedMachine) {
    // Started from its own path instead of a machine's. It answers with status 2, which sets this
    // apart from the 1 for refused arguments.
    const CommandResult result = CommandRunner().run(SimulatedMachine::builtPmset().string(),
                                                     {"-a", "disablesleep", "1"}, 10, 16384, 4096);
    EXPECT_EQ(result.termination, "exited(2)");
    EXPECT_THAT(result.standardError, HasSubstr("simulated machine"));
}

TEST(SimulatedPmsetTest, AMalformedFaultIsReportedNotIgnored) {
    SimulatedMachine machine;
    const auto faults = machine.pmset().faultsFolder();
    // writeFaults() takes typed values and could not write "abc", so the test makes the folder and
    // the file itself.
    std::filesystem::create_directories(faults);
    // No number, a negative one, one past the largest exit status of 255, and a number with text
    // after it. Passed on unchecked, 256 would be cut to its low eight bits and come out as 0, a
    // success.
    for (const char* content : {"abc", "-1", "256", "3x"}) {
        SCOPED_TRACE(content);
        platform::atomicWrite(faults / "exit-status", content);
        EXPECT_THROW(machine.pmset().readFaults(), SimulatedPmset::MalformedFault);
        const CommandResult result = runPmset(machine, {"-a", "disablesleep", "1"});
        EXPECT_EQ(result.termination, "exited(2)");
        EXPECT_THAT(result.standardError, HasSubstr("exit-status"));
        EXPECT_EQ(machine.sleepSetting().read(), sleepEnabled);
    }
}

}  // namespace
}  // namespace zavrino
