#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "TempDir.hpp"
#include "platform/xpc/XpcConnection.hpp"
#include "platform/xpc/XpcListener.hpp"
#include "platform/xpc/XpcSocket.hpp"

namespace zavrino::platform {
namespace {

XpcRequest request(std::string method) {
    XpcRequest made;
    made.method = std::move(method);
    return made;
}

const std::string kService = "com.quillmarsh.zavrino.lid-helper";
const std::string kAppRequirement =
    "anchor apple generic and identifier \"com.quillmarsh.zavrino\" and certificate leaf[subject.OU] = "
    "\"R8KD2MW7JH\"";

class XpcTest : public ::testing::Test {
  protected:
    testing::TempDir root;
    Paths paths = Paths::simulated(root.path());
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();

    std::unique_ptr<XpcListener> listen(XpcListener::Handler handler, std::optional<std::string> requirement,
                                        std::filesystem::path anchor = ZAVRINO_BUILD_ANCHOR) {
        auto listener = std::make_unique<XpcListener>(paths, kService, Logger("test", "xpc", sink));
        if (requirement)
            listener->setConnectionCodeSigningRequirement(*requirement, CodeSigning(anchor));
        listener->setHandler(std::move(handler));
        listener->resume();
        return listener;
    }
    static XpcListener::Handler echo() {
        return [](XpcRequest request, XpcReplyHandle reply) {
            PropertyArray values{request.method};
            for (auto& argument : request.arguments)
                values.push_back(argument);
            reply.send(values);
        };
    }
    XpcError::Kind failure(const XpcConnection& connection, double timeout = 5) {
        try {
            connection.call(request("m"), timeout);
        } catch (const XpcError& error) {
            return error.kind();
        }
        ADD_FAILURE() << "replied";
        return XpcError::Kind::connectionInvalid;
    }
};

TEST_F(XpcTest, ACallCarriesEveryValueKindBothWays) {
    auto listener = listen(echo(), kAppRequirement);
    XpcConnection connection(paths, kService);
    PropertyArray arguments{PropertyData(4097, 0x7B),
                            std::string("text"),
                            std::int64_t{-5},
                            2.5,
                            true,
                            Date::fromReferenceSeconds(12.5),
                            PropertyArray{},
                            PropertyDictionary{{"$k", 1}}};
    auto reply = connection.call({"applyLease:reply:", arguments}, 5);
    ASSERT_EQ(reply.size(), arguments.size() + 1);
    EXPECT_EQ(reply[0], PropertyValue("applyLease:reply:"));
    EXPECT_EQ(PropertyArray(reply.begin() + 1, reply.end()), arguments);
}

TEST_F(XpcTest, AClientThatFailsTheRequirementNeverReachesTheHandler) {
    std::atomic<int> calls = 0;
    auto counting = [&calls](XpcRequest, XpcReplyHandle reply) {
        ++calls;
        reply.send({});
    };
    testing::TempDir keys;
    CodeSigning::generateKey(keys / "key.pem", keys / "anchor.pem");
    for (auto [requirement, anchor] : std::vector<std::pair<std::string, std::filesystem::path>>{
             {"anchor apple generic and identifier \"com.quillmarsh.zavrino.lid-helper\"",
              ZAVRINO_BUILD_ANCHOR},
             {"anchor apple generic and certificate leaf[subject.OU] = \"OTHERTEAM1\"", ZAVRINO_BUILD_ANCHOR},
             {kAppRequirement, keys / "anchor.pem"}}) {
        auto listener = listen(counting, requirement, anchor);
        EXPECT_EQ(failure(XpcConnection(paths, kService)), XpcError::Kind::connectionInterrupted)
            << requirement;
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(XpcTest, TheCallerChecksTheServiceToo) {
    auto listener = listen(echo(), std::nullopt);
    XpcConnection connection(paths, kService);
    connection.setServiceCodeSigningRequirement(
        "anchor apple generic and identifier \"com.quillmarsh.zavrino.lid-helper\"",
        CodeSigning(ZAVRINO_BUILD_ANCHOR));
    EXPECT_EQ(failure(connection), XpcError::Kind::requirementFailed);
    try {
        connection.call(request("m"), 5);
    } catch (const XpcError& error) {
        EXPECT_EQ(error.code(), 4102);
        EXPECT_EQ(error.underlyingStatus(), -67050);
    }
    connection.setServiceCodeSigningRequirement(kAppRequirement, CodeSigning(ZAVRINO_BUILD_ANCHOR));
    EXPECT_NO_THROW(connection.call(request("m"), 5));
}

TEST_F(XpcTest, NoServiceUnansweredCallsAndSlowRepliesAreTypedFailures) {
    EXPECT_EQ(failure(XpcConnection(paths, kService)), XpcError::Kind::connectionInvalid);
    EXPECT_EQ(XpcError(XpcError::Kind::connectionInvalid).code(), 4099);
    EXPECT_EQ(XpcError(XpcError::Kind::connectionInterrupted).code(), 4097);
    EXPECT_EQ(XpcError(XpcError::Kind::timedOut).code(), 4097);

    std::promise<XpcReplyHandle> held;
    auto heldFuture = held.get_future();
    auto listener = listen(
        [&held](XpcRequest request, XpcReplyHandle reply) {
            if (request.method == "drop")
                return;  // the last handle goes away unsent
            held.set_value(reply);
        },
        std::nullopt);
    XpcConnection connection(paths, kService);
    try {
        connection.call(request("drop"), 5);
        ADD_FAILURE();
    } catch (const XpcError& error) {
        EXPECT_EQ(error.kind(), XpcError::Kind::connectionInterrupted);
    }
    EXPECT_EQ(failure(connection, 0.2), XpcError::Kind::timedOut);
    // The caller has gone: the late reply is dropped, and only the first send counts.
    auto reply = heldFuture.get();
    EXPECT_TRUE(reply.send({std::int64_t{1}}));
    EXPECT_FALSE(reply.send({std::int64_t{2}}));
}

TEST_F(XpcTest, AnOversizedFrameIsRefusedByTheTransportAndTheListenerKeepsServing) {
    std::atomic<int> calls = 0;
    auto listener = listen(
        [&calls](XpcRequest, XpcReplyHandle reply) {
            ++calls;
            reply.send({});
        },
        std::nullopt);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, xpc::socketPath(paths, kService).c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    unsigned char huge[4] = {0x7F, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(::send(fd, huge, sizeof huge, MSG_NOSIGNAL), 4);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed without a reply
    ::close(fd);
    EXPECT_NO_THROW(XpcConnection(paths, kService).call(request("m"), 5));
    EXPECT_EQ(calls, 1);
}

TEST_F(XpcTest, ASlowCallDoesNotHoldUpTheOthers) {
    std::promise<void> release;
    auto released = release.get_future().share();
    auto listener = listen(
        [released](XpcRequest request, XpcReplyHandle reply) {
            if (request.method == "slow")
                released.wait();
            PropertyArray values;
            values.emplace_back(request.method);
            reply.send(values);
        },
        std::nullopt);
    auto slow = std::async(std::launch::async,
                           [this] { return XpcConnection(paths, kService).call(request("slow"), 10); });
    auto quick = XpcConnection(paths, kService).call(request("quick"), 5);
    EXPECT_EQ(quick.at(0), PropertyValue("quick"));
    release.set_value();
    EXPECT_EQ(slow.get().at(0), PropertyValue("slow"));
}

}  // namespace
}  // namespace zavrino::platform
