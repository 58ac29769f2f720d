/*
 * Checks how a message sent over the blocking client connection can end: with a reply, an error or
 * an interruption, or in silence after invalidation. A real listener runs in the same process
 * under a temporary root, and its handler decides the ending by replying, dropping the reply
 * handle or holding on to it. The fixture's send turns whichever handler runs first into a future.
 * Handlers run on another thread, so results come back through promises and atomics.
 */
#include "platform/xpc/BlockingXpcClientConnection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/xpc/CodeSigning.hpp"
#include "platform/xpc/MachineXpcConnector.hpp"
#include "platform/xpc/XpcListener.hpp"

namespace zavrino::platform {
namespace {

const std::string kService = "com.quillmarsh.zavrino.lid-helper";
const std::string kAppRequirement =
    "anchor apple generic and identifier \"com.quillmarsh.zavrino\" and certificate leaf[subject.OU] = "
    "\"R8KD2MW7JH\"";

/// Every way one message ended, as the handlers saw it.
struct Outcome {
    // One of "reply", "error" or "interrupted". Values are filled in only for a reply and the code
    // only for an XpcError, so "error" without a code means some other exception.
    std::string how;
    std::optional<PropertyArray> values;
    std::optional<int> code;
    std::thread::id thread;
};

class BlockingXpcClientConnectionTest : public ::testing::Test {
  protected:
    testing::TempDir root;
    Paths paths = Paths::simulated(root.path());

    void SetUp() override {
        // The machine trusts this build's anchor, which signed this test program as the application.
        createDirectories(CodeSigning::anchorPath(paths).parent_path(), 0755);
        std::filesystem::copy_file(ZAVRINO_BUILD_ANCHOR, CodeSigning::anchorPath(paths));
    }

    std::unique_ptr<XpcListener> listen(XpcListener::Handler handler) {
        auto listener = std::make_unique<XpcListener>(
            paths, kService, Logger("test", "xpc", std::make_shared<CapturingLogSink>()));
        // The handler is in place before resume, so no request can arrive without one.
        listener->setHandler(std::move(handler));
        listener->resume();
        return listener;
    }

    /// Sends one message with `requirement` on the service and waits for the first outcome.
    std::future<Outcome> send(XpcClientConnection& connection, double timeout = 5) {
        // Shared because the handlers are copied into std::function objects, which a move-only
        // promise would prevent, and because they may run after this function has returned.
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto once = std::make_shared<std::once_flag>();
        auto settle = [promise, once](Outcome outcome) {
            outcome.thread = std::this_thread::get_id();
            // Several handlers can end up here, and a second set_value would throw, so the first
            // outcome wins and the rest are dropped. The thread id is taken just above, on the
            // thread that ran the handler.
            std::call_once(*once, [&] { promise->set_value(std::move(outcome)); });
        };
        // Set before resume and send, so that an early interruption is not missed.
        connection.setInterruptionHandler([settle] { settle({"interrupted", {}, {}, {}}); });
        connection.resume();
        connection.send(
            XpcRequest{"m", {}}, timeout,
            [settle](PropertyArray values) {
                settle({"reply", values, {}, {}});
            },
            [settle](std::exception_ptr error) {
                try {
                    std::rethrow_exception(error);
                } catch (const XpcError& failure) {
                    settle({"error", {}, failure.code(), {}});
                } catch (...) {
                    settle({"error", {}, {}, {}});
                }
            });
        return promise->get_future();
    }
};

TEST_F(BlockingXpcClientConnectionTest, EachWayAMessageEndsReachesItsHandlerOnAnotherThread) {
    MachineXpcConnector connector(paths, {});
    {
        // No listener exists yet, so the message itself fails with 4099. The order matters: the
        // listener is created only after this block.
        auto nobody = connector.connect(kService, kAppRequirement);
        const auto outcome = send(*nobody).get();
        EXPECT_EQ(outcome.how, "error");
        EXPECT_EQ(outcome.code, 4099);
        EXPECT_NE(outcome.thread, std::this_thread::get_id());
    }
    auto listener = listen([](XpcRequest request, XpcReplyHandle reply) {
        if (request.method == "m")
            reply.send({std::int64_t{7}});
        // anything else: dropped unanswered
    });
    // This test program is signed as the application, not as the daemon the requirement names.
    auto refused = connector.connect(kService, "anchor apple generic and identifier \"com.example.other\"");
    // The service is running here but does not meet the requirement, and code 4102 tells that
    // apart from the 4099 of a service that is not there.
    const auto rejection = send(*refused).get();
    EXPECT_EQ(rejection.how, "error");
    EXPECT_EQ(rejection.code, 4102);

    auto accepted = connector.connect(kService, kAppRequirement);
    const auto reply = send(*accepted).get();
    EXPECT_EQ(reply.how, "reply");
    EXPECT_EQ(reply.values, (PropertyArray{std::int64_t{7}}));

    // Made directly, without a requirement. The listener lets go of the reply handle for "drop"
    // unanswered, which must reach the interruption handler and neither of the two message
    // handlers.
    BlockingXpcClientConnection dropped{XpcConnection(paths, kService)};
    auto promise = std::make_shared<std::promise<void>>();
    dropped.setInterruptionHandler([promise] { promise->set_value(); });
    dropped.send(
        XpcRequest{"drop", {}}, 5, [](PropertyArray) { ADD_FAILURE(); },
        [](std::exception_ptr) { ADD_FAILURE(); });
    // Waiting 10 seconds outlasts the message's own 5, so an ending by timeout would show up in
    // the failing error handler.
    EXPECT_EQ(promise->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(BlockingXpcClientConnectionTest, InvalidatingRunsTheInvalidationOnceAndSilencesTheRest) {
    // Declared before the listener because its handler refers to it. A promise takes one value, so
    // this test sends a single message.
    std::promise<XpcReplyHandle> held;
    auto heldFuture = held.get_future();
    auto listener = listen([&held](XpcRequest, XpcReplyHandle reply) { held.set_value(reply); });
    BlockingXpcClientConnection connection{XpcConnection(paths, kService)};
    std::atomic<int> invalidations = 0;
    std::atomic<int> others = 0;
    connection.setInvalidationHandler([&] { ++invalidations; });
    connection.setInterruptionHandler([&] { ++others; });
    connection.send(
        XpcRequest{"m", {}}, 5, [&](PropertyArray) { ++others; }, [&](std::exception_ptr) { ++others; });
    // Blocks until the listener holds the request, so the invalidation below is certain to hit a
    // call still waiting for its reply.
    auto reply = heldFuture.get();
    connection.invalidate();
    connection.invalidate();
    // Read straight after the calls, without waiting: the handler has to have run by the time
    // invalidate returns, and the second call must not run it again.
    EXPECT_EQ(invalidations, 1);
    // The late reply reaches the call's thread, which reports it to nobody.
    EXPECT_TRUE(reply.send({std::int64_t{1}}));
    // That nothing happens cannot be waited for, so the late reply gets 100 ms to reach the call's
    // thread before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(others, 0);
}

}  // namespace
}  // namespace zavrino::platform
