/*
 * Sends messages, and a descriptor beside one, between two ends of a socket pair held in one
 * process. Each test sends before it receives, so the kernel's buffers carry everything. The
 * result of receive tells the cases apart: 1 for a message, 0 when none waits, -1 once the peer is
 * gone.
 */
#include "platform/xpc/CloserChannel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FileDescriptor.hpp"

namespace zavrino::platform {
namespace {

using Kind = CloserChannel::Kind;
using Message = CloserChannel::Message;

// Non-blocking ends let a test ask for a message that is not there without hanging. If the pair
// cannot be made, both ends stay at -1 and the tests' first assertion fails.
struct Pair {
    FileDescriptor ours, theirs;
    Pair() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) == 0) {
            ours = FileDescriptor(ends[0]);
            theirs = FileDescriptor(ends[1]);
        }
    }
};

TEST(CloserChannelTest, WhatAPeerSaidBeforeItWentWithAnOfferUnreadIsReadBeforeItsEnd) {
    // A closing process that ends idle says so as an offer of this side's crosses it, and goes without
    // reading the offer: the kernel reports the reset first.
    Pair pair;
    ASSERT_GE(pair.ours.get(), 0);
    ASSERT_EQ(CloserChannel::send(pair.theirs.get(), Message{Kind::ending}), 0);
    ASSERT_EQ(CloserChannel::send(pair.ours.get(), Message{Kind::offer, 7, 0, 501}), 0);
    // The offer must still be queued at the peer when its end closes: that is what raises the
    // reset.
    pair.theirs = FileDescriptor();

    Message message;
    EXPECT_EQ(CloserChannel::receive(pair.ours.get(), message), 1);
    EXPECT_EQ(message.kind, Kind::ending);
    EXPECT_EQ(CloserChannel::receive(pair.ours.get(), message), -1);
    EXPECT_EQ(CloserChannel::receive(pair.ours.get(), message), -1);
}

TEST(CloserChannelTest, ADescriptorPassedBesideAMessageArrivesWithItAndNoneWithTheNext) {
    Pair pair;
    ASSERT_GE(pair.ours.get(), 0);
    const FileDescriptor null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(CloserChannel::send(pair.ours.get(), Message{Kind::pass, null.get(), 0, 501}, null.get()), 0);
    ASSERT_EQ(CloserChannel::send(pair.ours.get(), Message{Kind::confirm, 3}), 0);

    Message message;
    FileDescriptor passed;
    ASSERT_EQ(CloserChannel::receive(pair.theirs.get(), message, &passed), 1);
    EXPECT_EQ(message.kind, Kind::pass);
    EXPECT_EQ(message.user, 501U);
    ASSERT_GE(passed.get(), 0);
    // The received descriptor has a number of its own, so the device behind each is compared
    // instead.
    struct stat mine {
    }, original{};
    ASSERT_EQ(::fstat(passed.get(), &mine), 0);
    ASSERT_EQ(::fstat(null.get(), &original), 0);
    EXPECT_EQ(mine.st_rdev, original.st_rdev);
    EXPECT_NE(::fcntl(passed.get(), F_GETFD) & FD_CLOEXEC, 0);

    FileDescriptor none;
    ASSERT_EQ(CloserChannel::receive(pair.theirs.get(), message, &none), 1);
    EXPECT_EQ(message.kind, Kind::confirm);
    EXPECT_EQ(none.get(), -1);
    // The peer is still open, so an empty queue answers 0 and not -1.
    EXPECT_EQ(CloserChannel::receive(pair.theirs.get(), message), 0);
}

}  // namespace
}  // namespace zavrino::platform
