#include "platform/xpc/SocketCloser.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "DescriptorPassing.hpp"
#include "LingeringSocket.hpp"
#include "foundation/FileDescriptor.hpp"

namespace zavrino::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t kAlice = 501, kBob = 502;
/// Far beyond anything a test waits.
constexpr int kAnHour = 3600;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// A connected socket as the listener holds one, whose peer passed `passed` beside a byte and is gone:
/// the socket holds the last reference to each.
int connectionHolding(const std::vector<int>& passed) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return -1;
    const bool sent = testing::sendWithDescriptors(ends[0], "x", passed);
    ::close(ends[0]);
    if (!sent) {
        ::close(ends[1]);
        return -1;
    }
    return ends[1];
}

/// A pipe whose writing end is passed: its reading end tells when the passed copy is closed.
struct Witness {
    FileDescriptor reading, writing;
    Witness() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            reading = FileDescriptor(ends[0]);
            writing = FileDescriptor(ends[1]);
        }
    }
    /// Whether every copy of the writing end is closed within `seconds`.
    bool closedWithin(double seconds) const {
        pollfd ready{reading.get(), POLLIN, 0};
        char byte;
        return ::poll(&ready, 1, static_cast<int>(seconds * 1000)) == 1 &&
               ::read(reading.get(), &byte, 1) == 0;
    }
};

TEST(SocketCloserTest, ClosesThatNeverEndHoldUpNeitherTheCallerNorTheUsersOtherClosesNorAnotherUsers) {
    auto owned = std::make_unique<SocketCloser>();
    SocketCloser& closer = *owned;
    // More of Alice's than she has threads, then a whole share of closes that end at once, hers and
    // Bob's.
    std::vector<std::unique_ptr<testing::LingeringSocket>> lingering;
    std::vector<std::pair<uid_t, std::unique_ptr<Witness>>> witnesses;
    const auto started = Clock::now();
    for (std::size_t i = 0; i < SocketCloser::kThreadsPerUser - 1; ++i) {
        lingering.push_back(std::make_unique<testing::LingeringSocket>(kAnHour));
        const int fd = connectionHolding({lingering.back()->descriptor()});
        lingering.back()->close();
        ASSERT_GE(fd, 0);
        closer.close(kAlice, fd);
    }
    for (int i = 0; i < 64; ++i) {
        const uid_t user = i % 2 == 0 ? kAlice : kBob;
        witnesses.emplace_back(user, std::make_unique<Witness>());
        const int fd = connectionHolding({witnesses.back().second->writing.get()});
        witnesses.back().second->writing = FileDescriptor();
        ASSERT_GE(fd, 0);
        closer.close(user, fd);
    }
    const double handingOver = secondsSince(started);
    while (closer.waiting()) {
        pollfd ready{closer.descriptor(), POLLOUT, 0};
        ASSERT_EQ(::poll(&ready, 1, 5000), 1);
        closer.handOver();
    }
    for (const auto& [user, witness] : witnesses)
        EXPECT_TRUE(witness->closedWithin(5)) << "a close of user " << user << " was held up";
    const double allDone = secondsSince(started);
    std::printf("handed over within %.3f s, all that can end ended after %.3f s\n", handingOver, allDone);
    EXPECT_LT(handingOver, 1);

    // Nor does its end wait for them.
    const auto stopping = Clock::now();
    owned.reset();
    EXPECT_LT(secondsSince(stopping), 1);
}

TEST(SocketCloserTest, AUsersPileOfClosesThatCannotEndNeverStopsTheClosingProcessTakingAnothersSockets) {
    SocketCloser closer;
    /// Hands over all that waits; false when the closing process took nothing more for seconds.
    const auto handOverAll = [&closer] {
        while (closer.waiting()) {
            pollfd ready{closer.descriptor(), POLLOUT, 0};
            if (::poll(&ready, 1, 5000) != 1)
                return false;
            closer.handOver();
        }
        return true;
    };
    // Every thread Alice may have waits in a close that does not end, and behind them a pile of hers,
    // each passing /dev/null, far past what the closing process holds of one user's, or of everybody's.
    std::vector<std::unique_ptr<testing::LingeringSocket>> lingering;
    for (std::size_t i = 0; i < SocketCloser::kThreadsPerUser; ++i) {
        lingering.push_back(std::make_unique<testing::LingeringSocket>(kAnHour));
        const int fd = connectionHolding({lingering.back()->descriptor()});
        lingering.back()->close();
        ASSERT_GE(fd, 0);
        closer.close(kAlice, fd);
    }
    const FileDescriptor null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(null.get(), 0);
    const auto started = Clock::now();
    const std::size_t pile = SocketCloser::kMaximumHeld + 1000;
    for (std::size_t i = 0; i < pile; ++i) {
        const int fd = connectionHolding({null.get()});
        ASSERT_GE(fd, 0);
        closer.close(kAlice, fd);
        ASSERT_TRUE(handOverAll()) << "the closing process took no more after " << i << " of Alice's";
    }
    const double handingOver = secondsSince(started);

    Witness witness;
    const int fd = connectionHolding({witness.writing.get()});
    witness.writing = FileDescriptor();
    ASSERT_GE(fd, 0);
    closer.close(kBob, fd);
    ASSERT_TRUE(handOverAll());
    EXPECT_TRUE(witness.closedWithin(5)) << "Bob's close was held up by Alice's";
    std::printf("%zu of Alice's handed over within %.3f s\n", pile, handingOver);
}

TEST(SocketCloserTest, ACloseHandedOverWhileNoThreadCouldBeStartedIsDoneOnceOneCanBe) {
    // Counted in the closing process.
    SocketCloser closer([refusals = 3](std::function<void()> work) mutable {
        if (refusals-- > 0)
            return false;
        std::thread(std::move(work)).detach();
        return true;
    });
    Witness witness;
    const int fd = connectionHolding({witness.writing.get()});
    witness.writing = FileDescriptor();
    ASSERT_GE(fd, 0);
    closer.close(kAlice, fd);
    // Nothing else is handed over meanwhile.
    EXPECT_TRUE(witness.closedWithin(2));
}

}  // namespace
}  // namespace zavrino::platform
