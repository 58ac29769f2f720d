/*
 * Drives the lease client against a real daemon process and a simulated machine in a temporary
 * folder, and compares what the client reports with the sleep setting read from that machine.
 * Client calls are coroutines on a manual executor, while their answers come from outside it, so
 * each call is pumped under a real-time poll. The machine must be laid out before a daemon or a
 * listener uses it. The second test starts no daemon and puts its own listener on the service name
 * instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ChildProgram.hpp"
#include "Eventually.hpp"
#include "HelperDaemonProcess.hpp"
#include "TempDir.hpp"
#include "app/lidwake/LidPowerClientError.hpp"
#include "app/lidwake/SystemLidPowerClient.hpp"
#include "common/LidLease.hpp"
#include "common/ZavrinoLidHelperProtocol.hpp"
#include "foundation/Logger.hpp"
#include "platform/simulated/SimulatedSleepSetting.hpp"
#include "platform/xpc/CodeSigning.hpp"
#include "platform/xpc/XpcConnection.hpp"
#include "platform/xpc/XpcListener.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"
#include "runtime/TaskHandle.hpp"

namespace zavrino {
namespace {

namespace fs = std::filesystem;

/// The lease client against the daemon built by this build, running as a process on a machine laid out
/// by the control tool. This test program is signed by the build as the application.
class SystemLidPowerClientDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto laidOut =
            testing::runProgram(ZAVRINO_MACHINE_TOOL, {"--root", machineRoot.string(), "init"});
        ASSERT_EQ(laidOut.status, 0) << laidOut.output;
    }

    // Asks for the status until one call succeeds. A thrown error only means the daemon is not
    // answering yet, so it counts as another try. The fatal assertion leaves this method alone,
    // which is why the caller wraps it in ASSERT_NO_FATAL_FAILURE.
    void startDaemon() {
        daemon.start();
        const bool answered = testing::eventually([&] {
            // A daemon that has exited will not answer, so the wait ends here at once and the
            // check of `running()` below turns it into a failure with the log.
            if (!daemon.running())
                return true;
            try {
                return run(client->status()).has_value();
            } catch (const std::exception&) {
                return false;
            }
        });
        ASSERT_TRUE(answered && daemon.running()) << "the daemon never answered; its log:\n" << daemon.log();
    }

    /// Runs one call on the manual executor, pumping it until the exchange's thread has answered (the
    /// manual clock stands still, so only the daemon ends the call). Throws what the call throws.
    template <class T>
    std::optional<T> run(runtime::Task<T> call) {
        // Shared with the coroutine, so the outcome stays valid if this method throws while the
        // call is still suspended.
        auto outcome = std::make_shared<Outcome<T>>();
        runtime::spawn(executor, capture<T>(std::move(call), outcome));
        const bool ended = testing::eventually([&] {
            executor.runUntilIdle();
            return outcome->done.load();
        });
        if (!ended)
            throw std::runtime_error("the call never ended");
        if (outcome->error)
            std::rethrow_exception(outcome->error);
        return outcome->value;
    }
    void runVoid(runtime::Task<void> call) {
        // Gives a void call a value so that it fits `run`. The task is a parameter, not a capture:
        // parameters live in the coroutine's frame, while the lambda object is gone after this
        // statement.
        run<bool>([](runtime::Task<void> inner) -> runtime::Task<bool> {
            co_await std::move(inner);
            co_return true;
        }(std::move(call)));
    }

    template <class T>
    struct Outcome {
        std::atomic<bool> done{false};
        std::optional<T> value;
        std::exception_ptr error;
    };
    template <class T>
    static runtime::Task<void> capture(runtime::Task<T> call, std::shared_ptr<Outcome<T>> outcome) {
        try {
            T value = co_await std::move(call);
            outcome->value = std::move(value);
        } catch (...) {
            outcome->error = std::current_exception();
        }
        // Set last, after the value or the error, so whoever sees `done` also sees the result.
        outcome->done = true;
    }

    // Reads the setting from the machine itself, not through the daemon. An unreadable or absent
    // value gives none, which equals neither true nor false in the tests' comparisons.
    std::optional<bool> sleepDisabled() const {
        const auto reading = SimulatedSleepSetting(paths).read();
        if (reading.state != SimulatedSleepSetting::State::value)
            return std::nullopt;
        return reading.sleepDisabled;
    }

    // The order of these members matters: the later ones are built from the folder, the root and
    // the clock, and destruction runs backwards, so the daemon object goes before its folder.
    testing::TempDir folder;
    fs::path machineRoot = folder / "machine";
    platform::Paths paths = platform::Paths::simulated(machineRoot);
    testing::HelperDaemonProcess daemon{ZAVRINO_LID_HELPER, machineRoot, folder / "helper.log"};
    runtime::ManualClock clock;
    runtime::ManualExecutor executor{clock};
    std::shared_ptr<SystemLidPowerClient> client = SystemLidPowerClient::onMachine(paths, {});
};

TEST_F(SystemLidPowerClientDaemonTest, AppliesReadsTheStatusAndStopsOverTheRealConnection) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const Uuid session = Uuid::random();
    LidLease lease;
    lease.sessionID = session;
    lease.thermalProtection = true;

    runVoid(client->apply(lease));
    // Read right after `apply` returns, so the change must already be on the machine when the
    // daemon confirms it.
    EXPECT_EQ(sleepDisabled(), true);
    EXPECT_EQ(run(client->status()), (LidRemoteStatus{session.toString(), "", false, ""}));

    // A stop of nothing while a lease is held is refused with the daemon's reason.
    try {
        runVoid(client->stopLease(std::nullopt));
        ADD_FAILURE() << "the stop of nothing was accepted";
    } catch (const LidPowerClientError& error) {
        EXPECT_EQ(error.reason(), "busy");
    }

    runVoid(client->stopLease(session));
    EXPECT_EQ(sleepDisabled(), false);
    const auto afterStop = run(client->status());
    ASSERT_TRUE(afterStop);
    EXPECT_EQ(afterStop->activeID, "");
    EXPECT_FALSE(afterStop->cleanupPending);
    // The same call that was refused as busy above succeeds now that no lease is held.
    runVoid(client->stopLease(std::nullopt));
}

TEST_F(SystemLidPowerClientDaemonTest, AServiceNotSignedAsTheDaemonIsRefusedBeforeAnythingIsSent) {
    // This test program, signed as the application, listens on the daemon's service.
    std::atomic<int> requests{0};
    platform::XpcListener impostor(paths, kLidHelperMachServiceName,
                                   platform::Logger("com.quillmarsh.zavrino", "Impostor"));
    // The empty text is what the client takes as success, so an accepted impostor would let
    // `apply` return and reach the failure below.
    impostor.setHandler([&requests](platform::XpcRequest, platform::XpcReplyHandle reply) {
        ++requests;
        reply.send({platform::PropertyValue(std::string())});
    });
    impostor.resume();

    LidLease lease;
    lease.sessionID = Uuid::random();
    try {
        runVoid(client->apply(lease));
        ADD_FAILURE() << "the impostor was accepted";
    } catch (const platform::XpcError& error) {
        // The platform's error arrives as it is, not as a `LidPowerClientError`; another exception
        // type would escape and fail the test.
        EXPECT_EQ(error.code(), platform::XpcError::kRequirementFailedCode);
    }
    EXPECT_EQ(requests.load(), 0);
    EXPECT_EQ(sleepDisabled(), false);
}

}  // namespace
}  // namespace zavrino
