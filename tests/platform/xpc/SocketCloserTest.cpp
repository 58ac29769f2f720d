#include "platform/xpc/SocketCloser.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DescriptorPassing.hpp"
#include "DescriptorsInFlight.hpp"
#include "Eventually.hpp"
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

/// A socket whose close never ends while the test runs, already left to `closer` as `user`'s.
std::unique_ptr<testing::LingeringSocket> leaveLingering(SocketCloser& closer, uid_t user) {
    auto lingering = std::make_unique<testing::LingeringSocket>(kAnHour);
    const int fd = connectionHolding({lingering->descriptor()});
    lingering->close();
    if (fd >= 0)
        closer.close(user, fd);
    return fd >= 0 ? std::move(lingering) : nullptr;
}

/// A socket holding a witness, to be left to a closer.
struct Witnessed {
    Witness witness;
    FileDescriptor connection;
    Witnessed() : connection(connectionHolding({witness.writing.get()})) {
        witness.writing = FileDescriptor();
    }

    /// Leaves it to `closer` as `user`'s; whether the witness is closed within 5 s.
    bool closedBy(SocketCloser& closer, uid_t user) {
        if (connection.get() < 0)
            return false;
        closer.close(user, connection.release());
        return handOverAll(closer) && witness.closedWithin(5);
    }
};

bool closedForUser(SocketCloser& closer, uid_t user) {
    return Witnessed().closedBy(closer, user);
}

/// While it lives, this thread does without the capabilities that exempt a process from the kernel's
/// bound on descriptors in flight, as the service does.
class WithoutResourceCapabilities {
  public:
    WithoutResourceCapabilities() {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        for (const int capability : {CAP_SYS_RESOURCE, CAP_SYS_ADMIN})
            lowered[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutResourceCapabilities() {
        if (lowered_)
            ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutResourceCapabilities(const WithoutResourceCapabilities&) = delete;
    WithoutResourceCapabilities& operator=(const WithoutResourceCapabilities&) = delete;

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool lowered_ = false;
};

/// This process's count of descriptors in flight kept over its limit, while it lives: the count is its
/// user's, and the limit lowered.
class InFlightOverTheLimit {
  public:
    static constexpr rlim_t kLimit = 128;

    InFlightOverTheLimit() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = kLimit;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~InFlightOverTheLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    InFlightOverTheLimit(const InFlightOverTheLimit&) = delete;
    InFlightOverTheLimit& operator=(const InFlightOverTheLimit&) = delete;

    /// Whether a descriptor passed from this thread is refused now.
    static bool refused() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return false;
        const FileDescriptor one(ends[0]), other(ends[1]);
        return !testing::sendWithDescriptors(one.get(), "x", {one.get()});
    }

  private:
    rlimit saved_{};
    testing::DescriptorsInFlight inFlight_{kLimit + 72};
    WithoutResourceCapabilities withoutExemption_;
};

TEST(SocketCloserTest, WhatHoldsUpOneUsersSocketsNeverKeepsAnotherUsersFromBeingTakenNorBacklogsAnyone) {
    struct Case {
        std::string name;
        /// The closing processes' hard descriptor limit, when lowered.
        rlim_t closersLimit = 0;
        /// Forks refused before the first that succeeds.
        int forksRefused = 0;
        bool inFlightOverTheLimit = false;
        /// Said once in the log.
        std::string logged;
        /// No socket can be taken out of this process by its number, as under a filter that refuses it.
        bool takeRefused = false;
    };
    const std::vector<Case> cases{
        {"Alice's closing process full", 64, 0, false, ""},
        {"descriptors in flight over the limit", 0, 0, true, ""},
        {"Alice's closing process could not be forked", 0, 1, false, "Cannot start a socket closer"},
        {"no socket can be taken by its number", 0, 0, false, "they are passed them instead", true},
        {"Alice's closing process full, sockets passed", 64, 0, false, "they are passed them instead", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sink = std::make_shared<platform::CapturingLogSink>();
        SocketCloser::Options options;
        options.fork = [refused = c.forksRefused, limit = c.closersLimit]() mutable {
            if (refused-- > 0) {
                errno = EAGAIN;
                return pid_t{-1};
            }
            const pid_t process = ::fork();
            const rlimit lowered{limit, limit};
            if (process == 0 && limit != 0 && ::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
                ::_exit(1);
            return process;
        };
        if (c.takeRefused) {
            options.take = [](int, int) {
                errno = EPERM;
                return -1;
            };
        }
        auto closer = std::make_unique<SocketCloser>(testLogger(sink), options);

        // Where it can hold only a few: every thread of Alice's closing process in a close that never
        // ends, and more of hers than it can hold behind them.
        std::vector<std::unique_ptr<testing::LingeringSocket>> lingering;
        for (std::size_t i = 0; i < SocketCloser::kThreadsPerUser && c.closersLimit != 0; ++i) {
            lingering.push_back(leaveLingering(*closer, kAlice));
            ASSERT_NE(lingering.back(), nullptr);
        }
        const FileDescriptor null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        for (rlim_t i = 0; i < c.closersLimit + 8 && c.closersLimit != 0; ++i) {
            const int fd = connectionHolding({null.get()});
            ASSERT_GE(fd, 0);
            closer->close(kAlice, fd);
            ASSERT_TRUE(handOverAll(*closer)) << i;
        }
        // Made before: this test passes their descriptors as its own user, whose count is over the limit
        // meanwhile.
        Witnessed bobs, alices;
        std::optional<InFlightOverTheLimit> overTheLimit;
        if (c.inFlightOverTheLimit) {
            overTheLimit.emplace();
            // As the service would find it: a hand-over in flight would be refused.
            EXPECT_TRUE(InFlightOverTheLimit::refused());
        }

        EXPECT_TRUE(bobs.closedBy(*closer, kBob)) << "Bob's socket was not taken";
        EXPECT_TRUE(alices.closedBy(*closer, kAlice)) << "Alice's next socket was not taken";
        EXPECT_FALSE(closer->backlogged(kAlice));
        EXPECT_FALSE(closer->backlogged(kBob));
        if (!c.logged.empty()) {
            EXPECT_EQ(countOf(sink->messages(), c.logged), 1U) << ::testing::PrintToString(sink->messages());
        }
        overTheLimit.reset();
        const auto stopping = Clock::now();
        closer.reset();
        EXPECT_LT(secondsSince(stopping), 1);
    }
}

/// Forks that fail with EAGAIN while `refusing` is set, as when the tasks are used up: set in the process
/// that starts the closing processes too, which shares it.
class RefusedForks {
  public:
    RefusedForks()
        : refusing_(static_cast<std::atomic<bool>*>(::mmap(nullptr, sizeof(std::atomic<bool>),
                                                           PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                                                           -1, 0))) {
        new (refusing_) std::atomic<bool>(true);
    }
    ~RefusedForks() { ::munmap(refusing_, sizeof(std::atomic<bool>)); }
    RefusedForks(const RefusedForks&) = delete;
    RefusedForks& operator=(const RefusedForks&) = delete;

    SocketCloser::Fork fork() const {
        return [refusing = refusing_] {
            if (*refusing) {
                errno = EAGAIN;
                return pid_t{-1};
            }
            return ::fork();
        };
    }
    void allow() { *refusing_ = false; }

  private:
    std::atomic<bool>* refusing_;
};

TEST(SocketCloserTest, WhileNoClosingProcessCanBeStartedItIsFullAtTheBoundAndEmptiesOnceOneCan) {
    RefusedForks forks;
    SocketCloser::Options options;
    options.fork = forks.fork();
    SocketCloser closer(testLogger(), options);
    std::vector<Witness> witnesses(SocketCloser::kMaximumWaiting);
    for (std::size_t i = 0; i < witnesses.size(); ++i) {
        EXPECT_FALSE(closer.full()) << i;
        const int fd = connectionHolding({witnesses[i].writing.get()});
        witnesses[i].writing = FileDescriptor();
        ASSERT_GE(fd, 0);
        // Users of their own, so that no user's own bound comes first.
        closer.close(static_cast<uid_t>(kAlice + i), fd);
    }
    closer.handOver();
    EXPECT_TRUE(closer.full());
    EXPECT_TRUE(closer.waiting());

    forks.allow();
    const auto allowed = Clock::now();
    EXPECT_TRUE(handOverAll(closer, 5));
    for (const Witness& witness : witnesses)
        EXPECT_TRUE(witness.closedWithin(5));
    EXPECT_FALSE(closer.full());
    std::printf("all closed %.3f s after a closing process could be started\n", secondsSince(allowed));
}

TEST(SocketCloserTest, AStarterLostDuringAHandOverKeepsNothingItWasStartingAndWhatWasOfferedIsClosed) {
    // Enough of Alice's at once that her closing process's pair fills and another is started in the same
    // hand-over, which finds the process that starts them gone.
    constexpr std::size_t kPile = 3000;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 2 * kPile + 256)
        GTEST_SKIP() << "a hard limit of " << saved.rlim_max << " descriptors leaves no room for the pile";
    rlimit raised = saved;
    raised.rlim_cur = saved.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

    // The first start fails; the process that starts them exits at the next it takes, once.
    auto* starts = static_cast<std::atomic<int>*>(
        ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (starts) std::atomic<int>(0);
    SocketCloser::Options options;
    options.fork = [starts] {
        const int start = (*starts)++;
        if (start == 0) {
            errno = EAGAIN;
            return pid_t{-1};
        }
        if (start == 1)
            ::_exit(0);
        return ::fork();
    };
    const auto sink = std::make_shared<platform::CapturingLogSink>();
    {
        SocketCloser closer(testLogger(sink), options);
        Witness first;
        const int fd = connectionHolding({first.writing.get()});
        first.writing = FileDescriptor();
        ASSERT_GE(fd, 0);
        closer.close(kAlice, fd);
        ASSERT_TRUE(testing::eventually([&] {
            closer.handOver();
            return countOf(sink->messages(), "Cannot start a socket closer") == 1;
        }));
        const FileDescriptor null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        for (std::size_t i = 0; i < kPile; ++i) {
            const int pile = connectionHolding({null.get()});
            ASSERT_GE(pile, 0) << i;
            closer.close(kAlice, pile);
        }

        EXPECT_TRUE(handOverAll(closer, 5)) << "a hand-over is still under way";
        EXPECT_FALSE(closer.backlogged(kAlice));
        EXPECT_TRUE(first.closedWithin(5)) << "the first socket offered was never closed";
        EXPECT_EQ(countOf(sink->messages(), "process that starts the socket closers has ended"), 1U)
            << ::testing::PrintToString(sink->messages());
        EXPECT_EQ(countOf(sink->messages(), "socket closer of user"), 0U)
            << ::testing::PrintToString(sink->messages());
    }
    EXPECT_GE(starts->load(), 3);
    ::munmap(starts, sizeof(std::atomic<int>));
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(SocketCloserTest, NoMoreClosingProcessesAreAliveThanTheBoundWhateverTheirClosesWaitFor) {
    SocketCloser closer(testLogger());
    // A user more than there may be closing processes, each with a close that never ends, then more
    // users still: those without one of their own are taken as guests.
    const std::size_t users = SocketCloser::kMaximumClosers + 4;
    std::vector<std::unique_ptr<testing::LingeringSocket>> lingering;
    for (std::size_t round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < users; ++i) {
            const auto user = static_cast<uid_t>(kAlice + i);
            lingering.push_back(leaveLingering(closer, user));
            ASSERT_NE(lingering.back(), nullptr);
            ASSERT_TRUE(handOverAll(closer)) << user;
            EXPECT_FALSE(closer.backlogged(user)) << user;
        }
    }
    const auto launchers = closersOf(::getpid());
    ASSERT_EQ(launchers.size(), 1U);
    EXPECT_EQ(closersOf(launchers.front()).size(), SocketCloser::kMaximumClosers);
    // Each of the first users' closes that can end still ends, beside its own that never do and its
    // guests'.
    for (std::size_t i = 0; i < SocketCloser::kMaximumClosers; ++i)
        EXPECT_TRUE(closedForUser(closer, static_cast<uid_t>(kAlice + i))) << kAlice + i;
    EXPECT_EQ(closersOf(launchers.front()).size(), SocketCloser::kMaximumClosers);
}

TEST(SocketCloserTest, AClosingProcessThatHoldsNothingForTheIdleTimeEndsAndOneThatHoldsAnythingStays) {
    const auto sink = std::make_shared<platform::CapturingLogSink>();
    SocketCloser::Options options;
    options.idleSeconds = 0.2;
    SocketCloser closer(testLogger(sink), options);
    const auto bobs = leaveLingering(closer, kBob);
    ASSERT_NE(bobs, nullptr);
    ASSERT_TRUE(closedForUser(closer, kAlice));
    const auto launchers = closersOf(::getpid());
    ASSERT_EQ(launchers.size(), 1U);
    ASSERT_EQ(closersOf(launchers.front()).size(), 2U);

    // Alice's ends; Bob's, whose close never ends, stays.
    EXPECT_TRUE(testing::eventually([&] { return closersOf(launchers.front()).size() == 1; }, 10));
    closer.handOver();
    EXPECT_EQ(closersOf(launchers.front()).size(), 1U);
    EXPECT_EQ(countOf(sink->messages(), "has ended"), 0U) << ::testing::PrintToString(sink->messages());
    // And Alice's next socket is closed all the same.
    EXPECT_TRUE(closedForUser(closer, kAlice));
}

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
        ASSERT_FALSE(closer->backlogged(kAlice));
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
    SocketCloser::Options options;
    options.start = [refusals = 3](std::function<void()> work) mutable {
        if (refusals-- > 0)
            return false;
        std::thread(std::move(work)).detach();
        return true;
    };
    SocketCloser closer(testLogger(), options);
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
