#include "platform/xpc/SocketCloser.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "DescriptorPassing.hpp"
#include "LingeringSocket.hpp"

namespace zavrino::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t kAlice = 501;
/// Far beyond anything a test waits.
constexpr int kAnHour = 3600;

TEST(SocketCloserTest, AUsersClosesThatWouldLingerAnHourAreDoneWithinMomentsAndInterruptNoOtherThread) {
    struct Case {
        const char* name;
        /// Connections of the user's, closed one after another.
        int connections;
        /// Lingering sockets each connection holds unread, in one message.
        int socketsEach;
        /// Seconds within which all are done.
        double within;
    };
    const std::vector<Case> cases{
        {"one socket", 1, 1, 0.5},
        {"ten sockets in one message", 1, 10, 0.5},
        {"a whole share of connections, one socket each", 64, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketCloser closer;
        std::vector<std::unique_ptr<testing::LingeringSocket>> lingering;
        std::set<std::uint64_t> pending;
        const auto started = Clock::now();
        for (int connection = 0; connection < c.connections; ++connection) {
            int ends[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            std::vector<int> passed;
            for (int i = 0; i < c.socketsEach; ++i) {
                lingering.push_back(std::make_unique<testing::LingeringSocket>(kAnHour));
                passed.push_back(lingering.back()->descriptor());
            }
            ASSERT_TRUE(testing::sendWithDescriptors(ends[0], "x", passed));
            for (int i = 0; i < c.socketsEach; ++i)
                lingering[lingering.size() - 1 - static_cast<std::size_t>(i)]->close();
            ::close(ends[0]);
            const auto key = static_cast<std::uint64_t>(connection) + 1;
            // Holding the last references, it is closed off this thread.
            EXPECT_FALSE(closer.close(kAlice, ends[1], key));
            pending.insert(key);
        }
        // This thread waits in a call that a signal would cut short.
        while (!pending.empty() && Clock::now() - started < std::chrono::seconds(10)) {
            pollfd ready{closer.descriptor(), POLLIN, 0};
            const int count = ::poll(&ready, 1, 10'000);
            ASSERT_GE(count, 0) << "the waiting thread was interrupted: " << std::strerror(errno);
            for (const std::uint64_t key : closer.closed())
                pending.erase(key);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::printf("%s: all done after %.3f s\n", c.name, seconds);
        EXPECT_TRUE(pending.empty());
        EXPECT_LT(seconds, c.within);
    }
}

}  // namespace
}  // namespace zavrino::platform
