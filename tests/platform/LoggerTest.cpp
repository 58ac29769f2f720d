/*
 * Logs into a capturing sink and compares the finished text, level, subsystem and category.
 */
#include "platform/Logger.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace zavrino::platform {
namespace {

TEST(LoggerTest, FormatsArgumentsByTheirOwnTypeAndHidesPrivateOnes) {
    auto sink = std::make_shared<CapturingLogSink>();
    Logger log("com.quillmarsh.zavrino", "Session", sink);
    std::int64_t big = 5'000'000'000;
    std::string secret = "top secret";
    // 5000000000 doesn't fit in 32 bits, so it comes out whole only if %d follows the argument's
    // own type. The private argument must leave nothing but its placeholder.
    log.error("code 0x%08x after %d s: %s (%s) %.1f%%", std::uint32_t{0xE00002C2}, big, std::string("failed"),
              privateArg(secret), 12.34);
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "code 0xe00002c2 after 5000000000 s: failed (<private>) 12.3%");
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_EQ(lines[0].subsystem, "com.quillmarsh.zavrino");
    EXPECT_EQ(lines[0].category, "Session");
}

TEST(LoggerTest, MissingArgumentsAreMarkedNotRead) {
    auto sink = std::make_shared<CapturingLogSink>();
    Logger log("s", "c", sink);
    // The second %s has no argument, which must not end in reading one that isn't there.
    log.notice("%s and %s", "one");
    EXPECT_EQ(sink->messages().at(0), "one and <missing>");
}

}  // namespace
}  // namespace zavrino::platform
