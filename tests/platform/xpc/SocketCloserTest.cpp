#include "platform/xpc/SocketCloser.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "DescriptorPassing.hpp"
#include "LingeringSocket.hpp"
#include "foundation/FileDescriptor.hpp"
#include "foundation/Logger.hpp"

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

/// Hands over all that waits; false when the closing processes took nothing more for `seconds`.
bool handOverAll(SocketCloser& closer, double seconds = 5) {
    auto progress = Clock::now();
    while (closer.waiting()) {
        if (secondsSince(progress) > seconds)
            return false;
        closer.handOver();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// The running processes named "socket-closer" whose parent is `parent`.
std::vector<pid_t> closersOf(pid_t parent) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid …
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > line.size())
            continue;
        if (line.substr(open + 1, close - open - 1) != "socket-closer")
            continue;
        if (line[close + 2] != 'Z' && std::stoi(line.substr(close + 4)) == parent)
            found.push_back(std::stoi(line.substr(0, open)));
    }
    return found;
}

/// Kills `process` and waits until it has gone from the process table, or for `seconds`.
bool killed(pid_t process, double seconds = 5) {
    ::kill(process, SIGKILL);
    const auto started = Clock::now();
    while (secondsSince(started) < seconds) {
        std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.find(") Z") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::size_t countOf(const std::vector<std::string>& messages, const std::string& part) {
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(),
                      [&](const std::string& message) { return message.find(part) != std::string::npos; }));
}

platform::Logger testLogger(std::shared_ptr<platform::CapturingLogSink> sink = nullptr) {
    return platform::Logger("com.quillmarsh.zavrino.test", "closer", std::move(sink));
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
    auto owned = std::make_unique<SocketCloser>(testLogger());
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
    ASSERT_TRUE(handOverAll(closer));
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

TEST(SocketCloserTest, AUsersPileOfClosesThatCannotEndHoldsUpNeitherThisSideNorAnotherUsersCloses) {
    // Started as the service starts it, with 1024 descriptors: what a user's closing process holds
    // is bounded by that user's own limit, not by this process's.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 8192)
        GTEST_SKIP() << "a hard limit of " << saved.rlim_max << " descriptors leaves no room for the pile";
    rlimit lowered = saved;
    lowered.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto closer = std::make_unique<SocketCloser>(testLogger());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    // Every thread Alice's closing process has waits in a close that does not end, and behind them a
    // pile of hers, each passing /dev/null, far past the limit this side was started with.
    std::vector<std::unique_ptr<testing::LingeringSocket>> lingering;
    for (std::size_t i = 0; i < SocketCloser::kThreadsPerUser; ++i) {
        lingering.push_back(std::make_unique<testing::LingeringSocket>(kAnHour));
        const int fd = connectionHolding({lingering.back()->descriptor()});
        lingering.back()->close();
        ASSERT_GE(fd, 0);
        closer->close(kAlice, fd);
    }
    const FileDescriptor null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(null.get(), 0);
    const auto started = Clock::now();
    const std::size_t pile = 3000;
    for (std::size_t i = 0; i < pile; ++i) {
        const int fd = connectionHolding({null.get()});
        ASSERT_GE(fd, 0);
        closer->close(kAlice, fd);
        ASSERT_TRUE(handOverAll(*closer)) << "Alice's closing process took no more after " << i;
        ASSERT_FALSE(closer->backlogged());
    }
    const double handingOver = secondsSince(started);

    Witness witness;
    const int fd = connectionHolding({witness.writing.get()});
    witness.writing = FileDescriptor();
    ASSERT_GE(fd, 0);
    closer->close(kBob, fd);
    ASSERT_TRUE(handOverAll(*closer));
    EXPECT_TRUE(witness.closedWithin(5)) << "Bob's close was held up by Alice's";
    std::printf("%zu of Alice's handed over within %.3f s\n", pile, handingOver);

    // Alice's pile is in a process of her own, never in Bob's.
    const auto launchers = closersOf(::getpid());
    ASSERT_EQ(launchers.size(), 1U);
    EXPECT_EQ(closersOf(launchers.front()).size(), 2U);
    const auto stopping = Clock::now();
    closer.reset();
    EXPECT_LT(secondsSince(stopping), 1);
}

TEST(SocketCloserTest, AClosingProcessThatHasGoneIsLoggedOnceAndAnotherClosesWhatFollows) {
    const auto sink = std::make_shared<platform::CapturingLogSink>();
    SocketCloser closer(testLogger(sink));
    const auto closeAndWitness = [&closer](uid_t user) {
        Witness witness;
        const int fd = connectionHolding({witness.writing.get()});
        witness.writing = FileDescriptor();
        if (fd < 0)
            return false;
        closer.close(user, fd);
        return handOverAll(closer) && witness.closedWithin(5);
    };
    ASSERT_TRUE(closeAndWitness(kAlice));
    const auto launchers = closersOf(::getpid());
    ASSERT_EQ(launchers.size(), 1U);
    const auto alices = closersOf(launchers.front());
    ASSERT_EQ(alices.size(), 1U);

    // Alice's closing process is killed, as an out-of-memory kill would: what she passes next is closed
    // all the same, and the loss is logged once.
    ASSERT_TRUE(killed(alices.front()));
    for (int i = 0; i < 70; ++i)
        ASSERT_TRUE(closeAndWitness(kAlice)) << i;
    EXPECT_EQ(countOf(sink->messages(), "socket closer of user 501 has ended"), 1U);

    // Then the process that starts them: Bob's are closed too, and that loss is logged once.
    ASSERT_TRUE(killed(launchers.front()));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(closeAndWitness(kBob)) << i;
    EXPECT_EQ(countOf(sink->messages(), "process that starts the socket closers has ended"), 1U);
    EXPECT_TRUE(closeAndWitness(kAlice));
}

TEST(SocketCloserTest, ACloseHandedOverWhileNoThreadCouldBeStartedIsDoneOnceOneCanBe) {
    // Counted in the closing process.
    SocketCloser closer(testLogger(), [refusals = 3](std::function<void()> work) mutable {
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
    ASSERT_TRUE(handOverAll(closer));
    // Nothing else is handed over meanwhile.
    EXPECT_TRUE(witness.closedWithin(2));
}

}  // namespace
}  // namespace zavrino::platform
