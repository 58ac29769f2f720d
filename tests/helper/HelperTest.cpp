/*
 * Tests the lid helper at three levels: its answers over a simulated machine, the dispatch of XPC
 * requests to a recording implementation, and its queue when it is full. The fixture turns
 * callback replies into plain return values by waiting on a promise. The queue test instead holds
 * one power write open on purpose, so that calls pile up behind it in a known state, and then
 * releases it to see the rest answered in order.
 */
#include "helper/Helper.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "LidPowerEngineFakes.hpp"
#include "ProcessTable.hpp"
#include "SimulatedMachine.hpp"
#include "common/LidHelperClientCoding.hpp"
#include "common/LidLease.hpp"

namespace zavrino {
namespace {

constexpr std::uint32_t kUser = 501;

class HelperTest : public ::testing::Test {
  protected:
    testing::SimulatedMachine machine;
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
    // Members are built in order of declaration, and this initializer reads machine and sink, so
    // both must stay above it. It also calls options() on a half-built fixture, which works
    // because that method touches no member.
    Helper helper{HelperPower::forMachine(machine.paths(), options()),
                  platform::Logger("test", "Power", sink)};

    SystemPower::Options options() {
        SystemPower::Options made;
        made.stateOwner = ::geteuid();
        return made;
    }
    // Waits until the reply arrives, so a call that is never answered hangs the test. The wait
    // also keeps the promise, captured by reference, alive until the callback has used it; a
    // second reply would throw, since a promise takes one value.
    std::string applied(std::string body) {
        std::promise<std::string> reply;
        helper.applyLease(kUser, std::move(body),
                          [&reply](const std::string& text) { reply.set_value(text); });
        return reply.get_future().get();
    }
    std::string stopped(std::string session) {
        std::promise<std::string> reply;
        helper.stopLease(kUser, std::move(session),
                         [&reply](const std::string& text) { reply.set_value(text); });
        return reply.get_future().get();
    }
};

TEST_F(HelperTest, AnOversizedLeaseIsRefusedAtOnceWithoutLoggingWhileTheLimitItselfReachesTheDecoder) {
    EXPECT_EQ(applied(std::string(4097, ' ')), "invalidRequest");
    EXPECT_TRUE(sink->lines().empty());
    // 4096 bytes of blanks are no lease: the decoder's own text, not the refusal.
    std::string atLimit = applied(std::string(4096, ' '));
    EXPECT_NE(atLimit, "invalidRequest");
    EXPECT_FALSE(atLimit.empty());
    // An empty body gets the same text as 4096 blanks, so it too passes the size check and fails
    // in decoding.
    EXPECT_EQ(applied(""), atLimit);
}

TEST_F(HelperTest, StopIdentifiersAreCheckedBeforeAnyTaskStarts) {
    struct Case {
        std::string session;
        // True where the reply must be exactly "invalidRequest". An empty session passes, as does
        // the hyphenated form of 36 characters in either letter case; braces (38), missing hyphens
        // (32) and a lost digit (35) do not.
        bool refused;
    };
    for (const Case& c : std::vector<Case>{
             {"", false},
             {"0f8e8d2c-5b1a-4e43-9a57-3c1f0d2b7e61", false},
             {"0F8E8D2C-5B1A-4E43-9A57-3C1F0D2B7E61", false},
             {"{0F8E8D2C-5B1A-4E43-9A57-3C1F0D2B7E61}", true},
             {"0F8E8D2C5B1A4E439A573C1F0D2B7E61", true},
             {"0F8E8D2C-5B1A-4E43-9A57-3C1F0D2B7E6", true},
             {"not a session", true},
         }) {
        std::string reply = stopped(c.session);
        EXPECT_EQ(reply == "invalidRequest", c.refused) << c.session << " -> " << reply;
    }
}

TEST_F(HelperTest, TheHealthCheckAnswersOnTheCallingThread) {
    std::int64_t version = 0;
    // Starts at 1 rather than 0, so that a run as root cannot pass with the variable untouched.
    // The checks follow the call without any wait, so they hold only if the callback has run by
    // the time checkStatus returns.
    std::uint32_t uid = 1;
    std::string deployment;
    helper.checkStatus([&](std::int64_t v, std::uint32_t u, const std::string& d) {
        version = v;
        uid = u;
        deployment = d;
    });
    EXPECT_EQ(version, 5);
    EXPECT_EQ(uid, ::geteuid());
    EXPECT_EQ(deployment, "2026.11.12.2");
    ASSERT_FALSE(sink->messages().empty());
    EXPECT_EQ(sink->messages().back(),
              "Health check deployment=2026.11.12.2 pid=" + std::to_string(::getpid()));
}

/// Records who called what; answers nothing.
class RecordingLidHelper final : public ZavrinoLidHelperProtocol {
  public:
    void applyLease(std::uint32_t caller, std::string, TextReply) override {
        calls.push_back({"apply", caller});
    }
    void stopLease(std::uint32_t caller, std::string, TextReply) override {
        calls.push_back({"stop", caller});
    }
    void powerStatus(std::uint32_t caller, PowerStatusReply) override { calls.push_back({"status", caller}); }
    void checkStatus(CheckStatusReply) override { calls.push_back({"health", std::nullopt}); }

    // Calls in order of arrival; the health check carries no caller, hence nullopt.
    std::vector<std::pair<std::string, std::optional<std::uint32_t>>> calls;
};

TEST(LidHelperDispatchTest, EveryCallButTheHealthCheckNeedsTheUserWhoseProcessSentIt) {
    using Call = std::pair<std::string, std::optional<std::uint32_t>>;
    const std::vector<platform::XpcRequest> requests{
        LidHelperClientCoding::applyLease("{}"), LidHelperClientCoding::stopLease(""),
        LidHelperClientCoding::powerStatus(), LidHelperClientCoding::checkStatus()};
    // Sends the four requests as one sender and returns what reached the helper. The loop copies
    // each request, so setting the sender leaves the shared list unchanged for the next run.
    const auto dispatchAll = [&](std::optional<std::uint32_t> sender) {
        RecordingLidHelper helper;
        for (platform::XpcRequest request : requests) {
            request.senderUserID = sender;
            int ends[2];
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            dispatchLidHelperRequest(helper, request, platform::XpcReplyHandle(ends[0], 0));
            ::close(ends[1]);
        }
        return helper.calls;
    };
    EXPECT_EQ(
        dispatchAll(kUser),
        (std::vector<Call>{{"apply", kUser}, {"stop", kUser}, {"status", kUser}, {"health", std::nullopt}}));
    // Nobody known to have sent it: none of it is acted on, and nobody is taken for root.
    EXPECT_EQ(dispatchAll(std::nullopt), (std::vector<Call>{{"health", std::nullopt}}));
}

/// The recording machine, with a pmset write that stands still until the test lets it go on.
class HeldWrites final : public LidPowerSystem {
  public:
    explicit HeldWrites(testing::RecordingLidPowerSystem& machine) : machine_(machine) {}
    bool readSleepDisabled() override { return machine_.readSleepDisabled(); }
    // Reports that the write has begun, then blocks until letGo is set. A promise can be set only
    // once, so an instance supports a single write; a second would throw.
    void setSleepDisabled(bool target) override {
        entered_.set_value();
        release_.wait();
        machine_.setSleepDisabled(target);
    }
    bool ownershipMarkerExists() override { return machine_.ownershipMarkerExists(); }
    void createOwnershipMarker() override { machine_.createOwnershipMarker(); }
    void removeOwnershipMarker() override { machine_.removeOwnershipMarker(); }
    std::size_t endLeftoverWrites() override { return machine_.endLeftoverWrites(); }

    void awaitWrite() { entered_.get_future().wait(); }
    std::promise<void> letGo;

  private:
    testing::RecordingLidPowerSystem& machine_;
    std::promise<void> entered_;
    // Must stay below letGo, whose future it takes while the object is being built.
    std::shared_future<void> release_ = letGo.get_future().share();
};

TEST(HelperQueueTest, CallsThatFindTheQueueFullAreRefusedAtOnceAndTheOthersAnsweredInTurn) {
    testing::RecordingLidPowerSystem machine;
    auto system = std::make_unique<HeldWrites>(machine);
    HeldWrites& writes = *system;
    auto sink = std::make_shared<platform::CapturingLogSink>();
    auto power = std::make_shared<HelperPower>(
        std::make_unique<LidPowerEngine>(
            std::move(system), [] { return 100.0; }, [] {}),
        HelperPower::Readings{[] { return 100.0; }, [] { return Date::fromReferenceSeconds(0); },
                              [] {
                                  return PowerEnvironment{false, 80, 0};
                              }},
        sink);
    // The last argument lets two calls wait behind the running one: the apply runs, two statuses
    // wait, and the next call is refused.
    Helper helper(power, platform::Logger("test", "Power", sink), {}, 2);

    std::mutex mutex;
    std::vector<std::string> replies;
    auto note = [&](const std::string& text) {
        const std::lock_guard lock(mutex);
        replies.push_back(text);
    };
    LidLease lease;
    lease.sessionID = Uuid::random();
    helper.applyLease(kUser, lease.encode(), [&](const std::string& text) { note("apply " + text); });
    // Without this the apply might itself still be waiting and take up one of the two places, so a
    // status below could be refused.
    writes.awaitWrite();
    // The apply runs and holds the queue; two more may wait.
    auto status = [&](const std::string& active, const std::string&, bool, const std::string&) {
        note("status " + active);
    };
    helper.powerStatus(kUser, status);
    helper.powerStatus(kUser, status);

    // Beyond that: refused at once, an apply and a stop with "busy", a status by going unanswered.
    helper.applyLease(kUser, lease.encode(), [&](const std::string& text) { note("refused apply " + text); });
    helper.stopLease(kUser, "", [&](const std::string& text) { note("refused stop " + text); });
    // Serves as a probe for the callback's lifetime: the lambda holds a second reference, so a
    // count of 1 after the call shows that the refused reply was destroyed and not kept in the
    // queue.
    auto unanswered = std::make_shared<int>(0);
    helper.powerStatus(kUser, [unanswered](const std::string&, const std::string&, bool, const std::string&) {
        ADD_FAILURE() << "a refused status was answered";
    });
    EXPECT_EQ(unanswered.use_count(), 1) << "the refused status's reply is still held";
    std::int64_t version = 0;
    // Answered although the queue is full, so the health check does not take a place in it.
    helper.checkStatus([&](std::int64_t v, std::uint32_t, const std::string&) { version = v; });
    EXPECT_EQ(version, 5);
    {
        const std::lock_guard lock(mutex);
        EXPECT_EQ(replies, (std::vector<std::string>{"refused apply busy", "refused stop busy"}));
    }
    const auto messages = sink->messages();
    // Three calls were refused, yet the log may hold just one line about it.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& line) { return line.starts_with("Refusing calls"); }),
              1);

    writes.letGo.set_value();
    // Five replies are two refusals, the apply and two statuses. The lock is taken anew for each
    // look, so that note can add replies in between.
    EXPECT_TRUE(testing::eventually([&] {
        const std::lock_guard lock(mutex);
        return replies.size() == 5;
    }));
    const std::lock_guard lock(mutex);
    EXPECT_EQ(replies[2], "apply ");
    // Both statuses ran after the apply, so they name the session it set.
    EXPECT_EQ(replies[3], "status " + lease.sessionID.toString());
    EXPECT_EQ(replies[4], "status " + lease.sessionID.toString());
}

}  // namespace
}  // namespace zavrino
