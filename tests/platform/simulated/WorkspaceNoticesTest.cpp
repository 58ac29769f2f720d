/*
 * Checks that workspace notices posted as lines of text in a file reach observers on another
 * thread, complete and in order. A post appends a name, or starts a new file once the size limit
 * is reached, and each subscription follows the file from the moment it was made. The tests
 * collect notices in Received and wait on its condition variable rather than sleeping. An observer
 * therefore has to be subscribed before the posts it should see.
 */
#include "platform/simulated/SimulatedWorkspaceNotices.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MachineTool.hpp"
#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"

namespace zavrino::platform {
namespace {

using namespace std::chrono_literals;
using Notices = std::vector<WorkspaceNotice>;

// Notices arrive within microseconds; the bound only keeps a broken watcher from hanging the test.
constexpr auto noticeBound = 5s;

/// Collects what an observer receives on the notices' thread.
class Received {
  public:
    // The handler captures this, so a Received has to outlive its subscription. The tests ensure
    // that by declaring it first.
    WorkspaceNotices::Handler handler() {
        return [this](WorkspaceNotice notice) {
            std::lock_guard lock(mutex_);
            notices_.push_back(notice);
            arrived_.notify_all();
        };
    }
    /// Waits until `count` notices arrived (or the bound passed) and answers them all.
    Notices waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate accepts more notices than asked for and the whole list is returned, so
        // surplus notices already there make the caller's comparison fail. After a timeout the
        // caller gets whatever did arrive.
        arrived_.wait_for(lock, noticeBound, [&] { return notices_.size() >= count; });
        return notices_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    Notices notices_;
};

// Writes raw text past post(), which lets a test produce partial and unknown lines. It returns
// void because the ASSERT macros need that; a failure ends this helper, not the calling test.
void append(const std::filesystem::path& file, const std::string& text) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

TEST(WorkspaceNoticesTest, NoticeNamesRoundTrip) {
    for (auto notice : {WorkspaceNotice::willSleep, WorkspaceNotice::didWake, WorkspaceNotice::willPowerOff})
        EXPECT_EQ(workspaceNoticeFromString(toString(notice)), notice);
    // Names match exactly: different case, a trailing space or a shortened form gives no notice.
    for (const char* text : {"", "willsleep", "WillSleep", "didWake ", "sleep"})
        EXPECT_EQ(workspaceNoticeFromString(text), std::nullopt) << text;
}

TEST(WorkspaceNoticesTest, ObserverGetsTheNoticesPostedAfterItStartedInOrder) {
    testing::TempDir dir;
    SimulatedWorkspaceNotices notices(dir / "machine");
    notices.post(WorkspaceNotice::willPowerOff);  // before anyone listens: not replayed

    Received first;
    Received second;
    auto one = notices.observe(first.handler());
    auto two = notices.observe(second.handler());
    ASSERT_TRUE(one && two);

    const Notices sent = {WorkspaceNotice::willSleep, WorkspaceNotice::didWake, WorkspaceNotice::willSleep,
                          WorkspaceNotice::didWake, WorkspaceNotice::willPowerOff};
    for (auto notice : sent)
        notices.post(notice);
    // Both observers get the full list, so one reading a notice does not use it up for the other.
    EXPECT_EQ(first.waitFor(sent.size()), sent);
    EXPECT_EQ(second.waitFor(sent.size()), sent);
}

TEST(WorkspaceNoticesTest, LinesAreTakenWholeAndUnknownOnesSkipped) {
    testing::TempDir dir;
    SimulatedWorkspaceNotices notices(dir / "machine");
    Received received;
    auto subscription = notices.observe(received.handler());
    ASSERT_TRUE(subscription) << "observing creates the machine folder";

    // A line still being written is held back until it ends.
    append(notices.file(), "did");
    // The two pieces join to "didWake", which is delivered once. "shutdown" ends properly but
    // names no notice, so it is passed over.
    append(notices.file(), "Wake\nshutdown\n");
    append(notices.file(), std::string(1000, 'x') + "\n");
    // Posted last as a marker: when it arrives, the lines before it have been dealt with, so a
    // list of exactly two shows that the skipped ones produced nothing.
    notices.post(WorkspaceNotice::willSleep);
    EXPECT_EQ(received.waitFor(2), (Notices{WorkspaceNotice::didWake, WorkspaceNotice::willSleep}));
}

TEST(WorkspaceNoticesTest, ReplacedFileIsReadToItsEndThenTheNewOneFromItsStart) {
    testing::TempDir dir;
    // "willSleep\n" is 10 bytes: the fifth post finds 40 bytes and starts a new file.
    SimulatedWorkspaceNotices notices(dir / "machine", 40);
    Received received;
    auto subscription = notices.observe(received.handler());
    ASSERT_TRUE(subscription);

    // Four posts fill the first file to exactly 40 bytes, and the three after them go to the new
    // one. Receiving all seven in order shows that the change of file neither loses nor repeats a
    // notice.
    Notices sent(4, WorkspaceNotice::willSleep);
    sent.insert(sent.end(),
                {WorkspaceNotice::didWake, WorkspaceNotice::willPowerOff, WorkspaceNotice::didWake});
    for (auto notice : sent)
        notices.post(notice);
    EXPECT_EQ(received.waitFor(sent.size()), sent);
    // The new file grows to 8, 21 and then 29 bytes, below the limit of 40, so the last three
    // notices stay together in it.
    EXPECT_EQ(readFile(notices.file()), "didWake\nwillPowerOff\ndidWake\n");
}

TEST(WorkspaceNoticesTest, PostsFromSeveralThreadsAllArrive) {
    testing::TempDir dir;
    // The 40 lines come to 20 * 10 + 20 * 8 = 360 bytes, so the limit of 256 is passed during the
    // run.
    SimulatedWorkspaceNotices notices(dir / "machine", 256);  // several new files on the way
    Received received;
    auto subscription = notices.observe(received.handler());
    ASSERT_TRUE(subscription);

    constexpr int perWriter = 20;
    auto writer = [&notices](WorkspaceNotice notice) {
        for (int i = 0; i < perWriter; ++i)
            notices.post(notice);
    };
    std::thread sleeper(writer, WorkspaceNotice::willSleep);
    std::thread waker(writer, WorkspaceNotice::didWake);
    sleeper.join();
    waker.join();

    Notices got = received.waitFor(2 * perWriter);
    ASSERT_EQ(got.size(), 2u * perWriter);
    // The order between the two threads is not fixed, so only counts can be checked. Of 40
    // notices, 20 being willSleep leaves 20 for didWake, the only other one posted.
    EXPECT_EQ(std::count(got.begin(), got.end(), WorkspaceNotice::willSleep), perWriter);
}

TEST(WorkspaceNoticesTest, NoticesSentByTheControlToolReachAnObserver) {
    testing::TempDir root;
    // Built from the same root that the tool gets on its command line, so both sides resolve to
    // the same file.
    SimulatedWorkspaceNotices notices(Paths::simulated(root.path()));
    Received received;
    auto subscription = notices.observe(received.handler());
    ASSERT_TRUE(subscription);

    // Each run has returned its status before the next one starts, which fixes the order expected
    // below.
    for (const char* command : {"sleep", "wake", "power-off"})
        ASSERT_EQ(testing::runMachineTool({"--root", root.path().string(), command}).status, 0) << command;
    EXPECT_EQ(received.waitFor(3),
              (Notices{WorkspaceNotice::willSleep, WorkspaceNotice::didWake, WorkspaceNotice::willPowerOff}));
}

}  // namespace
}  // namespace zavrino::platform
