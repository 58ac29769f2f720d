#include "helper/Helper.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "SimulatedMachine.hpp"

namespace zavrino {
namespace {

class HelperTest : public ::testing::Test {
  protected:
    testing::SimulatedMachine machine;
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
    Helper helper{HelperPower::forMachine(machine.paths(), options()),
                  platform::Logger("test", "Power", sink)};

    SystemPower::Options options() {
        SystemPower::Options made;
        made.stateOwner = ::geteuid();
        return made;
    }
    std::string applied(std::string body) {
        std::promise<std::string> reply;
        helper.applyLease(std::move(body), [&reply](const std::string& text) { reply.set_value(text); });
        return reply.get_future().get();
    }
    std::string stopped(std::string session) {
        std::promise<std::string> reply;
        helper.stopLease(std::move(session), [&reply](const std::string& text) { reply.set_value(text); });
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
    EXPECT_EQ(applied(""), atLimit);
}

TEST_F(HelperTest, StopIdentifiersAreCheckedBeforeAnyTaskStarts) {
    struct Case {
        std::string session;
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

}  // namespace
}  // namespace zavrino
