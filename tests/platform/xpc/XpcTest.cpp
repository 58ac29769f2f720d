/*
 * Runs a listener and its callers against each other over a Unix socket below a temporary folder,
 * mostly within the test process itself. An exchange goes in a fixed order: the caller sends a
 * framed request, the listener answers with a challenge, the caller sends the same bytes back, and
 * then the handler's reply follows. The tests cover the calls that succeed, the code signing
 * requirements on both ends, the typed failures, and peers that stall, crowd the listener or pass
 * descriptors along. Misbehaving peers are raw sockets fed by hand, and a full queue stands in for
 * a service that takes no connection. Several tests hold the listener's loop inside its handler so
 * that what happens next has a known order.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "DescriptorPassing.hpp"
#include "Eventually.hpp"
#include "LingeringSocket.hpp"
#include "TempDir.hpp"
#include "foundation/FileDescriptor.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/xpc/BlockingXpcClientConnection.hpp"
#include "platform/xpc/XpcCallThreads.hpp"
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
// The test program is signed as this application, so the requirement holds for callers and
// services that run in this process.
const std::string kAppRequirement =
    "anchor apple generic and identifier \"com.quillmarsh.zavrino\" and certificate leaf[subject.OU] = "
    "\"R8KD2MW7JH\"";

// GoogleTest builds a new fixture for every test, so each has its own folder and socket path and
// its own captured log. `root` has to stay declared before `paths`, which is derived from it.
class XpcTest : public ::testing::Test {
  protected:
    testing::TempDir root;
    Paths paths = Paths::simulated(root.path());
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();

    // Answers a listener that is already running; it serves until the caller destroys it. Without
    // a requirement none is set on it, so callers are not held to one.
    std::unique_ptr<XpcListener> listen(XpcListener::Handler handler, std::optional<std::string> requirement,
                                        std::filesystem::path anchor = ZAVRINO_BUILD_ANCHOR) {
        auto listener = std::make_unique<XpcListener>(paths, kService, Logger("test", "xpc", sink));
        if (requirement)
            listener->setConnectionCodeSigningRequirement(*requirement, CodeSigning(anchor));
        // The requirement and the handler are in place before `resume`, so no connection can
        // arrive at a listener that lacks them.
        listener->setHandler(std::move(handler));
        listener->resume();
        return listener;
    }
    /// Has the listeners started from now on take passed descriptors, as where the kernel cannot refuse
    /// them.
    void acceptPassedDescriptors() {
        // The marker file has to exist before the listener is made, so tests call this first.
        createDirectories(paths.simulatedMachine() / "xpc", 0755);
        atomicWrite(paths.simulatedMachine() / "xpc" / "accept-passed-descriptors", "", 0644);
        // A fatal assertion in a helper leaves the helper alone: the test would be marked as
        // failed and still run on.
        ASSERT_FALSE(XpcListener::refusesPassedDescriptors(paths));
    }
    // Replies with the method name followed by the arguments in their order, so a reply has one
    // value more than the call had arguments.
    static XpcListener::Handler echo() {
        return [](XpcRequest request, XpcReplyHandle reply) {
            PropertyArray values{request.method};
            for (auto& argument : request.arguments)
                values.push_back(argument);
            reply.send(values);
        };
    }
    /// Runs `work` in a child process as another local user without privileges (nobody), which then
    /// waits until it is killed, keeping whatever `work` left open; answers its process id and the status
    /// `work` answered (2 when it could not become that user). Takes root.
    static std::pair<pid_t, int> asAnotherUser(const std::function<int()>& work) {
        // The pipe carries one byte, the status, from the child. The parent's read of it is also
        // what makes this function wait until `work` is done.
        int done[2];
        if (::pipe(done) != 0)
            return {-1, 1};
        const pid_t child = ::fork();
        if (child == 0) {
            int status = 2;
            // The group goes first: once the user id is given up, the process no longer has the
            // right to change its group.
            if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0)
                status = work();
            // `work` runs in a copy of this process's memory, so what it stores in captured
            // variables is not seen by the parent. Only this byte comes back, which limits the
            // status to small numbers.
            const char byte = static_cast<char>(status);
            [[maybe_unused]] const ssize_t ignored = ::write(done[1], &byte, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(done[1]);
        char status = 1;
        // The parent has closed its own writing end, so a child that dies before it writes gives
        // an end of file here and not a wait without end; that counts as status 1.
        if (::read(done[0], &status, 1) != 1)
            status = 1;
        ::close(done[0]);
        // The child is still running in `pause` at this point. The caller has to kill it and wait
        // for it, which also closes the connections it holds.
        return {child, status};
    }
    // Makes a call that is meant to fail and answers the kind of its `XpcError`. Exceptions of
    // other types pass through to the test.
    XpcError::Kind failure(const XpcConnection& connection, double timeout = 5) {
        try {
            connection.call(request("m"), timeout);
        } catch (const XpcError& error) {
            return error.kind();
        }
        ADD_FAILURE() << "replied";
        // A value has to be returned after an unexpected reply; the failure recorded above is what
        // fails the test, even where this kind happens to be the expected one.
        return XpcError::Kind::connectionInvalid;
    }
};

TEST_F(XpcTest, ACallCarriesEveryValueKindBothWays) {
    auto listener = listen(echo(), kAppRequirement);
    XpcConnection connection(paths, kService);
    // One value for each kind, with an empty array and a nested dictionary among them, since
    // containers have to survive the way there and back too.
    PropertyArray arguments{PropertyData(4097, 0x7B),
                            std::string("text"),
                            std::int64_t{-5},
                            2.5,
                            true,
                            Date::fromReferenceSeconds(12.5),
                            PropertyArray{},
                            PropertyDictionary{{"$k", 1}}};
    auto reply = connection.call({"applyLease:reply:", arguments}, 5);
    // Eight arguments went out, so nine values come back: the method name at index 0 and the
    // arguments from index 1.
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
    // Makes an anchor that has nothing to do with the one the build signed the test program with,
    // for the case where the requirement's text is right and the trust behind it is not.
    CodeSigning::generateKey(keys / "key.pem", keys / "anchor.pem");
    // The cases fail for different reasons: another identifier, another team, and the right text
    // checked against the wrong anchor. Each listener goes away at the end of its turn, which
    // frees the socket path for the next.
    for (auto [requirement, anchor] : std::vector<std::pair<std::string, std::filesystem::path>>{
             {"anchor apple generic and identifier \"com.quillmarsh.zavrino.lid-helper\"",
              ZAVRINO_BUILD_ANCHOR},
             {"anchor apple generic and certificate leaf[subject.OU] = \"OTHERTEAM1\"", ZAVRINO_BUILD_ANCHOR},
             {kAppRequirement, keys / "anchor.pem"}}) {
        auto listener = listen(counting, requirement, anchor);
        // The caller learns nothing of the reason: it sees an interrupted connection, the same as
        // for a call the handler drops.
        EXPECT_EQ(failure(XpcConnection(paths, kService)), XpcError::Kind::connectionInterrupted)
            << requirement;
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(XpcTest, TheCallerChecksTheServiceToo) {
    auto listener = listen(echo(), std::nullopt);
    XpcConnection connection(paths, kService);
    // Service and caller are the same process here, signed as the application. The helper's
    // identifier therefore does not match, although the listener itself asks nothing of its
    // callers.
    connection.setServiceCodeSigningRequirement(
        "anchor apple generic and identifier \"com.quillmarsh.zavrino.lid-helper\"",
        CodeSigning(ZAVRINO_BUILD_ANCHOR));
    EXPECT_EQ(failure(connection), XpcError::Kind::requirementFailed);
    // Calls a second time to look at the numbers the error carries. If nothing were thrown, the
    // checks in the handler would be skipped, but the expectation above would already have failed.
    try {
        connection.call(request("m"), 5);
    } catch (const XpcError& error) {
        EXPECT_EQ(error.code(), 4102);
        EXPECT_EQ(error.underlyingStatus(), -67050);
    }
    // Setting a requirement again on the same connection replaces the earlier one, and the next
    // call is judged by the new one.
    connection.setServiceCodeSigningRequirement(kAppRequirement, CodeSigning(ZAVRINO_BUILD_ANCHOR));
    EXPECT_NO_THROW(connection.call(request("m"), 5));
}

TEST_F(XpcTest, NoServiceUnansweredCallsAndSlowRepliesAreTypedFailures) {
    // No listener has been started yet, so there is nothing at the socket path to connect to.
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
            // A promise takes one value, so this test may make just one call that is not "drop"; a
            // second would throw in the handler.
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
    // `failure` calls the method "m", so the handler stores the reply handle and answers nothing;
    // the caller gives up after 0.2 seconds.
    EXPECT_EQ(failure(connection, 0.2), XpcError::Kind::timedOut);
    // The caller has gone: the late reply is dropped, and only the first send counts.
    auto reply = heldFuture.get();
    // The result tells whether this was the first send, not whether the reply arrived: it is true
    // although the caller is gone, and false for the second send.
    EXPECT_TRUE(reply.send({std::int64_t{1}}));
    EXPECT_FALSE(reply.send({std::int64_t{2}}));
}

TEST_F(XpcTest, AnOversizedRequestReachesTheHandlerMarkedSoAndIsAnswered) {
    // Written by the handler and read by the test without a lock. That works because the handler
    // appends before it replies, and the test reads after both calls have returned.
    std::vector<XpcRequest> received;
    auto listener = listen(
        [&received](XpcRequest request, XpcReplyHandle reply) {
            received.push_back(request);
            reply.send({std::string("refused")});
        },
        kAppRequirement);
    // The data alone is one byte over the limit of a frame, so the request is too large whatever
    // its encoding adds.
    PropertyArray arguments{PropertyData(xpc::kXpcMaxFrameBytes + 1, 0x41)};
    EXPECT_EQ(XpcConnection(paths, kService).call({"applyLease:reply:", arguments}, 5),
              PropertyArray{std::string("refused")});
    // An ordinary call afterwards shows that the oversized one left the listener working, and that
    // the mark belongs to a single request.
    EXPECT_EQ(XpcConnection(paths, kService).call(request("m"), 5), PropertyArray{std::string("refused")});
    ASSERT_EQ(received.size(), 2u);
    // An oversized request arrives with an empty method, so a handler has to look at the mark
    // before it goes by the name.
    EXPECT_TRUE(received[0].oversized);
    EXPECT_TRUE(received[0].method.empty());
    EXPECT_FALSE(received[1].oversized);
    EXPECT_EQ(received[1].method, "m");
}

/// A connection the test feeds by hand.
class RawConnection {
  public:
    explicit RawConnection(const Paths& paths) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; as the address starts out zeroed, the
        // name stays terminated.
        std::strncpy(address.sun_path, xpc::socketPath(paths, kService).c_str(), sizeof address.sun_path - 1);
        // A failed connect is only noted here. Tests have to ask `connected()` before they rely on
        // the socket.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    /// Whether the other end closed the connection within `seconds`.
    bool closedWithin(double seconds) {
        // With 0 seconds this looks once and does not wait. A hang-up wakes the poll as well,
        // without being asked for.
        pollfd item{fd_, POLLIN, 0};
        if (::poll(&item, 1, static_cast<int>(seconds * 1000)) <= 0)
            return false;
        // Closed with bytes of ours still unread, it reads as reset.
        char byte;
        // This takes a byte off the stream if there is one, and then answers false. Replies a test
        // still needs have to be read before it asks this.
        const ssize_t read = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
        return read == 0 || (read < 0 && errno == ECONNRESET);
    }

  private:
    int fd_;
    bool connected_ = false;
};

/// A service that listens and takes no connection, its queue of them already full: as a daemon that is
/// stopped or frozen while another user keeps its queue full.
class FullQueue {
  public:
    // Binds the service's own socket path, so no listener may be running there. Failures leave
    // `full()` false, which the tests check before anything else.
    explicit FullQueue(const std::filesystem::path& path)
        : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        createDirectories(path.parent_path(), 0755);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const auto* named = reinterpret_cast<const sockaddr*>(&address);
        // With a backlog of 0, Linux still queues one connection: the first connect below succeeds
        // and the second finds no room.
        if (::bind(listener_, named, sizeof address) != 0 || ::listen(listener_, 0) != 0)
            return;
        // Connections that do not wait are refused for want of room once the queue is full.
        for (int i = 0; i < 1000; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (::connect(fd, named, sizeof address) == 0) {
                queued_.push_back(fd);
                continue;
            }
            // Only EAGAIN means that the queue is full; another error ends the loop with `full_`
            // false. It is read before the close, which may change `errno`.
            full_ = errno == EAGAIN;
            ::close(fd);
            break;
        }
    }
    ~FullQueue() {
        for (const int fd : queued_)
            ::close(fd);
        ::close(listener_);
    }
    FullQueue(const FullQueue&) = delete;
    FullQueue& operator=(const FullQueue&) = delete;

    bool full() const { return full_; }
    /// Takes the oldest connection of the queue, waiting up to `seconds` for one; -1 when none came.
    int take(double seconds) {
        // The listening socket does not block, so the poll does the waiting. The accepted socket
        // does not inherit that and blocks as usual.
        pollfd item{listener_, POLLIN, 0};
        if (::poll(&item, 1, static_cast<int>(seconds * 1000)) != 1)
            return -1;
        return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }

  private:
    int listener_;
    std::vector<int> queued_;
    bool full_ = false;
};

/// Whether the thread `thread` of this process is blocked in the system call `number`.
bool blockedIn(pid_t thread, long number) {
    // Linux writes the number of the system call a blocked thread is in as the first field of this
    // file, and the word "running" for a thread that is not blocked.
    std::ifstream state("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long current = -1;
    // A failed read stores 0, which can itself be the number of a system call, so the stream's
    // state is checked before the number is compared.
    return static_cast<bool>(state >> current) && current == number;
}

// Counts all threads of the process at this moment, whoever started them; it is useful only
// compared with an earlier count.
std::size_t threadsOfThisProcess() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(XpcTest, ACallToAFullQueueWaitsItsTurnUntilItsTimeLimitAndNoLonger) {
    FullQueue queue(xpc::socketPath(paths, kService));
    ASSERT_TRUE(queue.full());

    // Never taken: it times out at its limit, having waited for it.
    constexpr double kLimit = 0.5;
    // The limit is 0.5 seconds, so the call has to end between 0.45 and 0.6: the lower bound shows
    // that it really waited, the upper one that it stopped in time.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(XpcConnection(paths, kService), kLimit), XpcError::Kind::timedOut);
    const double took = secondsSince(started);
    RecordProperty("timedOutAfterMilliseconds", static_cast<int>(took * 1000));
    EXPECT_GE(took, kLimit * 0.9);
    EXPECT_LE(took, kLimit + 0.1);

    // Taken while it waits: it is served.
    std::atomic<pid_t> caller = 0;
    auto call = std::async(std::launch::async, [&caller, this] {
        // Publishes the calling thread's id so that the test can watch what that thread is blocked
        // in.
        caller = ::gettid();
        return XpcConnection(paths, kService).call(request("m"), 20);
    });
    // Room is made only once the caller is blocked in `connect`. Otherwise it might find the queue
    // free and never have waited. The first connection taken below is the filler, the second is
    // the caller's.
    ASSERT_TRUE(testing::eventually([&] { return caller != 0 && blockedIn(caller, SYS_connect); }));
    ::close(queue.take(5));
    const int served = queue.take(5);
    ASSERT_GE(served, 0);
    const double deadline = xpc::now() + 5;
    // From here the test plays the service by hand: it reads the request, sends a challenge,
    // expects the same bytes back and then sends the reply. All four steps share one deadline.
    EXPECT_TRUE(xpc::readFrame(served, deadline));
    const std::string challenge(16, 'c');
    ASSERT_TRUE(xpc::writeFrame(served, challenge, deadline));
    EXPECT_EQ(xpc::readFrame(served, deadline), challenge);
    ASSERT_TRUE(xpc::writeFrame(served, encodeXpcReply({std::string("served")}), deadline));
    // Also rethrows what the call threw, so a failure on the caller's thread shows up here.
    EXPECT_EQ(call.get(), PropertyArray{std::string("served")});
    ::close(served);
}

TEST_F(XpcTest, CallsToAFullQueueEndByTheirLimitAndLeaveNoThreadBehind) {
    FullQueue queue(xpc::socketPath(paths, kService));
    ASSERT_TRUE(queue.full());
    // Counted before the calls are made, as the process may have other threads that are none of
    // this test's business.
    const std::size_t before = threadsOfThisProcess();
    {
        auto threads = std::make_shared<XpcCallThreads>();
        BlockingXpcClientConnection connection(XpcConnection(paths, kService), threads);
        std::atomic<int> reported = 0;
        constexpr double kLimit = 0.5;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 4; ++i) {
            // `send` does not wait for the call. The four calls are thus under way together, and
            // each needs a thread of its own.
            connection.send(
                request("m"), kLimit, [&reported](PropertyArray) { ++reported; },
                [&reported](std::exception_ptr) { ++reported; });
        }
        EXPECT_EQ(threads->threads(), 4u);
        // A time-out reports nothing (the caller's own time-out decides); its thread waits for the next call.
        ASSERT_TRUE(testing::eventually([&] { return threads->waiting() == threads->threads(); }, 5));
        // All four have to be over within 0.75 seconds. One after the other they would take 4 ×
        // 0.5 = 2 seconds, so this also shows that they wait side by side.
        const double took = secondsSince(started);
        RecordProperty("allEndedAfterMilliseconds", static_cast<int>(took * 1000));
        RecordProperty("threadsWhileIdle", static_cast<int>(threadsOfThisProcess() - before));
        EXPECT_LE(took, kLimit + 0.25);
        EXPECT_EQ(reported, 0);
    }
    // With the connector's threads gone, the process has no more threads than before the calls.
    EXPECT_TRUE(testing::eventually([&] { return threadsOfThisProcess() <= before; }, 5));
    RecordProperty("threadsAfter", static_cast<int>(threadsOfThisProcess()));
    RecordProperty("threadsBefore", static_cast<int>(before));
}

TEST_F(XpcTest, SilentAndHalfSentConnectionsHoldNothingUpAndEndAtTheirDeadline) {
    std::atomic<int> calls = 0;
    // Room for 8 connections against the 20 opened below, and half a second for a request to
    // arrive in full.
    auto listener = std::make_unique<XpcListener>(
        paths, kService, Logger("test", "xpc", sink),
        XpcListener::Options{.connections = {.total = 8, .requestTimeoutSeconds = 0.5}});
    listener->setHandler([&calls](XpcRequest, XpcReplyHandle reply) {
        ++calls;
        reply.send({});
    });
    listener->resume();
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 20; ++i) {
        held.push_back(std::make_unique<RawConnection>(paths));
        ASSERT_TRUE(held.back()->connected());
        // Connections with an even number stay silent; the others stop in the middle of a frame.
        // Both ways of stalling are thus spread over the old and the new ones.
        if (i % 2 == 1) {
            // A frame that announces 100 bytes and brings two of them.
            const unsigned char part[6] = {0, 0, 0, 100, '{', '"'};
            // The first four bytes are the length, highest byte first, and the other two begin the
            // body: the listener is left waiting for 98 more.
            ASSERT_EQ(::send(held.back()->fd(), part, sizeof part, MSG_NOSIGNAL), 6);
        }
    }
    // More than the listener keeps: the oldest gave way, and a call goes through at once.
    EXPECT_NO_THROW(XpcConnection(paths, kService).call(request("m"), 1));
    // The unfinished requests did not reach the handler; the single count is the proper call.
    EXPECT_EQ(calls, 1);
    // At least 12 of the 20 had to make way for newer ones. The rest end at the time limit of 0.5
    // seconds, well within the 2 seconds allowed here.
    for (auto& connection : held)
        EXPECT_TRUE(connection->closedWithin(2));
}

TEST_F(XpcTest, AnotherUsersConnectionsOverItsShareNeverTakeTheApplicationsPlace) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing another local user takes root";
    // The other user has to be able to pass through the temporary folder to reach the socket in
    // it.
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    auto listener = std::make_unique<XpcListener>(
        paths, kService, Logger("test", "xpc", sink),
        XpcListener::Options{.connections = {.total = 16, .perUser = 8, .uncheckedPerUser = 4}});
    listener->setHandler(echo());
    listener->resume();
    // Ours, silent: they have not sent a request yet, so a newer connection of ours could take their place.
    RawConnection first(paths), second(paths);
    ASSERT_TRUE(first.connected() && second.connected());

    // Another user holds far more silent connections than its share, then makes a call, which is served
    // once its own older connections have made room for it.
    std::vector<std::unique_ptr<RawConnection>> held;
    // The 40 connections are opened in the child, in its own copy of `held`, and stay open because
    // the child waits afterwards. The vector in this process stays empty.
    const auto [other, status] = asAnotherUser([&] {
        for (int i = 0; i < 40; ++i)
            held.push_back(std::make_unique<RawConnection>(paths));
        try {
            XpcConnection(paths, kService).call(request("m"), 5);
            return 0;
        } catch (const XpcError&) {
            // Differs from 1 and 2, which `asAnotherUser` gives when it has no status or could not
            // change user, so a failed call can be told apart.
            return 3;
        }
    });
    EXPECT_EQ(status, 0);
    // Every one of its connections was taken before its call; none of them took the place of ours.
    EXPECT_FALSE(first.closedWithin(0));
    EXPECT_FALSE(second.closedWithin(0));
    // The other user's process is still alive and still holds its connections, so the
    // application's call has to succeed beside them.
    EXPECT_NO_THROW(XpcConnection(paths, kService).call(request("m"), 5));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

TEST_F(XpcTest, WhereTheKernelCanAPeersSendThatCarriesDescriptorsFailsAtAnyPointOfTheExchange) {
    if (!XpcListener::refusesPassedDescriptors(paths))
        GTEST_SKIP() << "this kernel cannot refuse passed descriptors (it takes Linux 6.16)";
    auto listener = listen(echo(), std::nullopt);
    const std::string frame = testing::framed(encodeXpcRequest(request("passing")));
    const FileDescriptor devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Before the listener takes the connection, and once it has read the request and challenged it.
    RawConnection early(paths), late(paths);
    ASSERT_TRUE(early.connected() && late.connected());
    // Cleared first, so that the EPERM checked below can only come from this send.
    errno = 0;
    EXPECT_FALSE(testing::sendWithDescriptors(early.fd(), frame, {devNull.get()}));
    EXPECT_EQ(errno, EPERM);
    // The same request without a descriptor goes through. Reading the challenge next proves that
    // the listener has taken the connection and read the request, which is the later point to be
    // tested.
    ASSERT_TRUE(::send(late.fd(), frame.data(), frame.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(xpc::readFrame(late.fd(), xpc::now() + 5).has_value());
    errno = 0;
    EXPECT_FALSE(
        testing::sendWithDescriptors(late.fd(), testing::framed(std::string(32, 'a')), {devNull.get()}));
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(XpcConnection(paths, kService).call(request("quick"), 1).at(0), PropertyValue("quick"));
}

TEST_F(XpcTest, DescriptorsAPeerPassesNeverReachTheHandlerAndTheirCloseHoldsUpNoOtherCall) {
    acceptPassedDescriptors();
    // A call that holds the loop in its handler until it is let go, so that each peer below has closed
    // its own copy of what it passes before the listener reads a byte: the listener's is the last.
    std::promise<void> entered;
    // Replaced for each case before its "hold" call is made, so the handler does not read it while
    // it changes.
    std::shared_future<void> letGo;
    std::atomic<int> passing = 0;
    auto listener = listen(
        [&](XpcRequest call, XpcReplyHandle reply) {
            // The handler runs on the listener's loop, so waiting here stops the listener from
            // reading any other connection.
            if (call.method == "hold") {
                entered.set_value();
                letGo.wait();
            }
            passing += call.method == "passing" ? 1 : 0;
            reply.send({call.method});
        },
        std::nullopt);
    const std::string frame = testing::framed(encodeXpcRequest(request("passing")));
    using Send = std::function<bool(int fd, int passed)>;
    const auto plain = [](int fd, const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    struct Case {
        const char* name;
        /// Sends what comes before the loop is held.
        Send before;
        /// Sends the descriptor while it is held.
        Send passing;
    };
    const std::vector<Case> cases{
        {"with the whole request", nullptr,
         [&](int fd, int passed) { return testing::sendWithDescriptors(fd, frame, {passed}); }},
        {"with a later part of the request", nullptr,
         [&](int fd, int passed) {
             // Six bytes are the four of the length and the first two of the body, so the
             // descriptor comes with a request that is already begun.
             return plain(fd, frame.substr(0, 6)) &&
                    testing::sendWithDescriptors(fd, frame.substr(6), {passed});
         }},
        {"as urgent data in the request", nullptr,
         [&](int fd, int passed) {
             // All but the last byte go out normally; that byte carries the descriptor as
             // out-of-band data.
             return plain(fd, frame.substr(0, frame.size() - 1)) &&
                    testing::sendWithDescriptors(fd, frame.substr(frame.size() - 1), {passed}, MSG_OOB);
         }},
        {"253 times over with the request", nullptr,
         [&](int fd, int passed) {
             // 253 descriptors are the most that Linux takes in a single message.
             return testing::sendWithDescriptors(fd, frame, std::vector<int>(253, passed));
         }},
        {"with the answer to the challenge",
         [&](int fd, int) { return plain(fd, frame) && xpc::readFrame(fd, xpc::now() + 5).has_value(); },
         [&](int fd, int passed) {
             // An answer of the challenge's length: the descriptor alone breaks the exchange.
             return testing::sendWithDescriptors(fd, testing::framed(std::string(32, 'a')), {passed});
         }},
    };
    std::vector<std::unique_ptr<testing::LingeringSocket>> lingering;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Its close may linger for 3 seconds, longer than the 1 second allowed below: a listener
        // that waited for it on its loop would miss those limits.
        lingering.push_back(std::make_unique<testing::LingeringSocket>(3));
        RawConnection peer(paths);
        ASSERT_TRUE(peer.connected());
        if (c.before) {
            ASSERT_TRUE(c.before(peer.fd(), lingering.back()->descriptor()));
        }

        // A promise can be fulfilled once, so each case gets new ones, before the call that uses
        // them starts.
        entered = {};
        std::promise<void> release;
        letGo = release.get_future().share();
        auto held = std::async(std::launch::async,
                               [this] { return XpcConnection(paths, kService).call(request("hold"), 10); });
        // The order from here on matters: the loop is held first, then the descriptor is sent and
        // this side's copy closed, and only then is the loop let go. What the listener receives is
        // then the last copy, and closing it is what lingers.
        entered.get_future().wait();
        ASSERT_TRUE(c.passing(peer.fd(), lingering.back()->descriptor()));
        lingering.back()->close();
        release.set_value();
        EXPECT_EQ(held.get().at(0), PropertyValue("hold"));

        // The listener closes the connection, and another call is answered at once, whatever the close
        // of what it held does.
        EXPECT_TRUE(peer.closedWithin(1));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_NO_THROW(XpcConnection(paths, kService).call(request("quick"), 1));
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1);
    }
    EXPECT_EQ(passing, 0);
    // The stop does not wait for the closes either.
    const auto stopping = std::chrono::steady_clock::now();
    // Destroying the listener stops it. The sockets of the last cases may still be lingering, and
    // the stop must not wait for them.
    listener.reset();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count(), 1);
}

TEST_F(XpcTest, DescriptorsPassedWhileTheReplyIsHeldAreLetGoByItsEndWithoutWaiting) {
    acceptPassedDescriptors();
    std::optional<std::promise<XpcReplyHandle>> handedOver;
    // Hands the reply over to the test's thread and returns, so the loop is free while the call is
    // still open.
    auto listener = listen([&](XpcRequest, XpcReplyHandle reply) { handedOver->set_value(std::move(reply)); },
                           std::nullopt);
    const std::string frame = testing::framed(encodeXpcRequest(request("passing")));
    const auto plain = [](int fd, const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    struct Case {
        const char* name;
        /// Ends the call on this thread, not the listener's.
        std::function<void(std::optional<XpcReplyHandle>&)> end;
        bool answered;
    };
    const std::vector<Case> cases{
        {"with a reply", [](std::optional<XpcReplyHandle>& reply) { reply->send({"done"}); }, true},
        {"with none", [](std::optional<XpcReplyHandle>& reply) { reply.reset(); }, false},
    };
    std::vector<std::unique_ptr<testing::LingeringSocket>> lingering;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new promise for each case, made before the request is sent that fulfils it.
        handedOver.emplace();
        auto handed = handedOver->get_future();
        RawConnection peer(paths);
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(plain(peer.fd(), frame));
        const auto challenge = xpc::readFrame(peer.fd(), xpc::now() + 5);
        ASSERT_TRUE(challenge.has_value());
        // The challenge is sent back unchanged, so the handler does receive this request, unlike
        // in the test before.
        ASSERT_TRUE(plain(peer.fd(), testing::framed(*challenge)));
        ASSERT_EQ(handed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        // Ending the call without a reply works by destroying the handle, so the test keeps it in
        // an optional it can reset.
        std::optional<XpcReplyHandle> reply(handed.get());

        // The request is the handler's by now, and the connection still takes what the peer sends.
        lingering.push_back(std::make_unique<testing::LingeringSocket>(3));
        ASSERT_TRUE(testing::sendWithDescriptors(peer.fd(), "x", {lingering.back()->descriptor()}));
        // Leaves the copy sent to the listener as the last one, so that its close is the one that
        // could wait.
        lingering.back()->close();
        const auto ending = std::chrono::steady_clock::now();
        c.end(reply);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - ending).count(), 1);
        // A frame comes back only in the case that replied; without a reply the connection just
        // ends.
        EXPECT_EQ(xpc::readFrame(peer.fd(), xpc::now() + 1).has_value(), c.answered);
        EXPECT_TRUE(peer.closedWithin(1));
    }
    const auto stopping = std::chrono::steady_clock::now();
    listener.reset();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count(), 1);
}

TEST_F(XpcTest, ANewConnectionThatBroughtDescriptorsOverItsUsersShareIsLetGoAndHoldsNoOneUp) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing another local user takes root";
    acceptPassedDescriptors();
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    std::promise<void> entered, release;
    // One connection for each user, so the other user's second one is over its share as soon as it
    // is looked at.
    auto listener = std::make_unique<XpcListener>(
        paths, kService, Logger("test", "xpc", sink),
        XpcListener::Options{.connections = {.total = 8, .perUser = 1, .uncheckedPerUser = 1}});
    listener->setHandler(
        [&entered, letGo = release.get_future().share()](XpcRequest call, XpcReplyHandle reply) {
            if (call.method == "hold") {
                entered.set_value();
                letGo.wait();
            }
            reply.send({call.method});
        });
    listener->resume();
    // The loop is held while the other user connects twice, so that both connections wait to be taken.
    auto held = std::async(std::launch::async,
                           [this] { return XpcConnection(paths, kService).call(request("hold"), 10); });
    // Returns once the handler is holding the loop. The child is started only after that, so the
    // listener cannot take its connections early.
    entered.get_future().wait();

    // The first takes its user's whole share while the close of what it passed lingers; the second
    // brought a descriptor before it could be turned away.
    std::optional<testing::LingeringSocket> lingering;
    std::optional<RawConnection> first, second;
    // The optionals are filled in the child's copy of them and stay empty here. The child keeps
    // both connections open until it is killed.
    const auto [other, status] = asAnotherUser([&] {
        // It would linger far beyond the test.
        lingering.emplace(3600);
        first.emplace(paths);
        second.emplace(paths);
        const std::string frame = testing::framed(encodeXpcRequest(request("passing")));
        const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const bool sent = testing::sendWithDescriptors(first->fd(), frame, {lingering->descriptor()}) &&
                          testing::sendWithDescriptors(second->fd(), frame, {devNull});
        // Closes the child's own copy after both sends, so the listener's copy is the last one
        // when it reads the first connection.
        lingering->close();
        ::close(devNull);
        return sent ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    release.set_value();
    EXPECT_EQ(held.get().at(0), PropertyValue("hold"));

    // Neither connection waits for the first's close, nor does the application's call.
    EXPECT_EQ(XpcConnection(paths, kService).call(request("quick"), 1).at(0), PropertyValue("quick"));
    EXPECT_NO_THROW(XpcConnection(paths, kService).call(request("quick"), 1));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

TEST_F(XpcTest, TheConnectionLimitsAreLoweredToFitTheDescriptorsGiven) {
    const XpcConnectionTable::Limits defaults;
    std::size_t previous = 0;
    for (std::size_t descriptors = 0; descriptors <= 1024; descriptors += 8) {
        XpcListener::Options options;
        options.maximumDescriptors = descriptors;
        // The limits are already fitted when the listener is constructed; it is not resumed, so
        // nothing listens at the path and one can be made for every step.
        const XpcConnectionTable::Limits fitted =
            XpcListener(paths, kService, Logger("test", "xpc", sink), options).options().connections;
        EXPECT_LE(fitted.total * XpcListener::kDescriptorsPerConnection, descriptors);
        EXPECT_LE(fitted.total, defaults.total);
        // More descriptors must not give fewer connections: the total may stay the same from one
        // step to the next but not drop.
        EXPECT_GE(fitted.total, previous);
        previous = fitted.total;
        // With no connections at all there are no shares to compare, and the lower bound of one
        // would not hold.
        if (fitted.total == 0)
            continue;
        // A user's shares shrink with the whole, but never below one connection.
        EXPECT_LE(fitted.perUser, fitted.total) << descriptors;
        EXPECT_LE(fitted.uncheckedPerUser, fitted.perUser) << descriptors;
        EXPECT_GE(fitted.uncheckedPerUser, 1u) << descriptors;
        // A user's share may exceed its proportional part by one at most, written without a
        // division. Were the defaults a total of 16 with 8 for a user, a fitted total of 4 would
        // allow 8 × 4 + 16 = 48, so 48 / 16 = 3 for a user: the proportional 2 and one more.
        EXPECT_LE(fitted.perUser * defaults.total, defaults.perUser * fitted.total + defaults.total)
            << descriptors;
    }
    // Enough for all: the limits as given.
    EXPECT_EQ(previous, defaults.total);

    // Too few to serve anyone: it does not start.
    XpcListener::Options starved;
    starved.maximumDescriptors = 3;
    XpcListener listener(paths, kService, Logger("test", "xpc", sink), starved);
    listener.setHandler(echo());
    // Constructing the listener and giving it a handler succeed even so; the error comes when it
    // is to start.
    EXPECT_THROW(listener.resume(), FileError);
}

TEST_F(XpcTest, ARequestWhoseChallengeGoesUnansweredNeverReachesTheHandler) {
    std::atomic<int> calls = 0;
    auto listener = listen(
        [&calls](XpcRequest, XpcReplyHandle reply) {
            ++calls;
            reply.send({});
        },
        kAppRequirement);
    // The three cases are an empty frame, an answer of the right length with one bit changed, and
    // no answer at all. In the last one the peer goes away at the end of the turn.
    for (const char* answer : {"", "wrong", "silence"}) {
        RawConnection connection(paths);
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(xpc::writeFrame(connection.fd(), encodeXpcRequest(request("m")), xpc::now() + 5));
        const auto challenge = xpc::readFrame(connection.fd(), xpc::now() + 5);
        ASSERT_TRUE(challenge) << answer;
        EXPECT_GE(challenge->size(), 16u);
        if (std::string(answer) != "silence") {
            std::string wrong = *challenge;
            // Flips the lowest bit of the first byte, which gives a wrong answer whatever the
            // challenge was.
            wrong[0] = static_cast<char>(wrong[0] ^ 1);
            ASSERT_TRUE(
                xpc::writeFrame(connection.fd(), std::string(answer).empty() ? "" : wrong, xpc::now() + 5));
            EXPECT_TRUE(connection.closedWithin(2)) << answer;
        }
    }
    EXPECT_EQ(calls, 0);
    EXPECT_NO_THROW(XpcConnection(paths, kService).call(request("m"), 5));
    // A call that does answer its challenge raises the count to one, which shows that the zero
    // above was not a handler that cannot be reached.
    EXPECT_EQ(calls, 1);
}

TEST_F(XpcTest, ASlowCallDoesNotHoldUpTheOthers) {
    // The handler never waits: it keeps the reply of the slow call and answers it later.
    std::promise<XpcReplyHandle> slowReply;
    auto heldReply = slowReply.get_future();
    auto listener = listen(
        [&slowReply](XpcRequest request, XpcReplyHandle reply) {
            if (request.method == "slow") {
                // Keeping the handle is what keeps the call open after the return; without it the
                // caller would be interrupted.
                slowReply.set_value(reply);
                return;
            }
            PropertyArray values;
            values.emplace_back(request.method);
            reply.send(values);
        },
        std::nullopt);
    auto slow = std::async(std::launch::async,
                           [this] { return XpcConnection(paths, kService).call(request("slow"), 10); });
    // Waits until the handler has the slow call, so the quick one is certain to be made while the
    // slow one is open.
    const XpcReplyHandle held = heldReply.get();
    auto quick = XpcConnection(paths, kService).call(request("quick"), 5);
    EXPECT_EQ(quick.at(0), PropertyValue("quick"));
    // A wait of zero seconds only asks whether the slow call has ended; it must still be open
    // after the quick one was answered.
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    PropertyArray values;
    values.emplace_back("slow");
    EXPECT_TRUE(held.send(values));
    EXPECT_EQ(slow.get().at(0), PropertyValue("slow"));
}

}  // namespace
}  // namespace zavrino::platform
