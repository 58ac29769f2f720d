/*
 * Checks the parsing of the kernel's boot time and process start times on fixed texts, then reads
 * both from the running system. Text that can't be parsed gives 0 for the boot time and no value
 * for a start time.
 */
#include "platform/KernelInfo.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "WaitingChild.hpp"

namespace zavrino::platform {
namespace {

TEST(KernelInfoTest, ReadsTheBootTimeLineOfTheKernelStatistics) {
    struct Case {
        const char* text;
        std::int64_t expected;
    };
    // The line counts with or without a newline at its end, but its name must start the line and
    // its number must be whole and positive: "17974x" gives 0, not 17974.
    const Case cases[] = {
        {"cpu  1 2 3\nintr 5\nbtime 1797418484\nprocesses 12\n", 1797418484},
        {"btime 1797418484", 1797418484},
        {"cpu  1 2 3\nprocesses 12\n", 0},
        {"btime \n", 0},
        {"btime 17974x\n", 0},
        {"btime -5\n", 0},
        {"btime 0\n", 0},
        {"xbtime 99\n", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseBootTime(c.text), c.expected) << c.text;
}

TEST(KernelInfoTest, BootTimeOfThisMachineIsStable) {
    std::int64_t first = bootTime();
    EXPECT_GT(first, 0);
    EXPECT_EQ(bootTime(), first);
}

TEST(KernelInfoTest, ReadsTheStartTimeBehindTheLastParenthesisAndTreatsEndedProcessesAsGone) {
    // Fields after the command: state, then 18 more, the start time is the 20th.
    const std::string tail = " 10705 10705 6010 0 -1 4194304 98 0 0 0 0 0 0 0 20 0 1 0 59409 3133440 359";
    EXPECT_EQ(parseProcessStartTime("10709 (cat) R" + tail), 59409u);
    // The command here is "a) b (c)", so counting fields from the first closing parenthesis would
    // go wrong.
    EXPECT_EQ(parseProcessStartTime("10709 (a) b (c)) S" + tail), 59409u);
    // Z is a zombie and X a dead process: both still have a start time in the text, yet count as
    // gone.
    EXPECT_EQ(parseProcessStartTime("10709 (cat) Z" + tail), std::nullopt);
    EXPECT_EQ(parseProcessStartTime("10709 (cat) X" + tail), std::nullopt);
    // Only three fields follow the state, so the 20th is missing.
    EXPECT_EQ(parseProcessStartTime("10709 (cat) R 10705 10705 6010"), std::nullopt);
    EXPECT_EQ(parseProcessStartTime("10709 cat R" + tail), std::nullopt);
}

TEST(KernelInfoTest, ProcessStartTimeFollowsTheProcessLife) {
    EXPECT_TRUE(processStartTime(::getpid()).has_value());
    EXPECT_EQ(processStartTime(0), std::nullopt);
    EXPECT_EQ(processStartTime(-1), std::nullopt);

    testing::WaitingChild child;
    ASSERT_GT(child.pid(), 0);
    EXPECT_TRUE(processStartTime(child.pid()).has_value());
    child.end();
    EXPECT_EQ(processStartTime(child.pid()), std::nullopt);
}

}  // namespace
}  // namespace zavrino::platform
