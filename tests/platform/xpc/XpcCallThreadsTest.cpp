/*
 * Checks that calls made one after another share a single thread, and that a second is started
 * only while the first is held up in a call.
 */
#include "platform/xpc/XpcCallThreads.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "Eventually.hpp"

namespace zavrino::platform {
namespace {

TEST(XpcCallThreadsTest, ACallTakesAWaitingThreadAndOnlyCallsAtOnceStartAnother) {
    XpcCallThreads threads;
    std::set<std::thread::id> ranOn;
    for (int i = 0; i < 10; ++i) {
        std::promise<void> done;
        threads.run([&] {
            ranOn.insert(std::this_thread::get_id());
            done.set_value();
        });
        done.get_future().wait();
        // The promise is set inside the call, before its thread counts as waiting again. Without
        // this wait the next run could find no thread waiting and start another.
        ASSERT_TRUE(testing::eventually([&] { return threads.waiting() == threads.threads(); }));
    }
    EXPECT_EQ(ranOn.size(), 1u);
    EXPECT_EQ(threads.threads(), 1u);

    // A call still going holds up no other.
    std::promise<void> started, release, second;
    threads.run([&] {
        started.set_value();
        release.get_future().wait();
    });
    started.get_future().wait();
    threads.run([&] { second.set_value(); });
    second.get_future().wait();
    EXPECT_EQ(threads.threads(), 2u);
    release.set_value();
    EXPECT_TRUE(testing::eventually([&] { return threads.waiting() == 2; }));
}

}  // namespace
}  // namespace zavrino::platform
