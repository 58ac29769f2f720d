/*
 * Checks that a PowerAssertionError joins its operation and status code into one message and gives
 * both parts back unchanged. The code is a signed 32-bit number printed as its unsigned bit
 * pattern, padded with zeros to eight digits, so -1 reads 0xffffffff and 1 reads 0x00000001.
 */
#include "app/engine/PowerAssertionError.hpp"

#include <gtest/gtest.h>

namespace zavrino {
namespace {

TEST(PowerAssertionErrorTest, DescribesTheStatusAsEightLowerCaseHexDigits) {
    struct Case {
        std::int32_t code;
        const char* description;
    };
    const Case cases[] = {
        {static_cast<std::int32_t>(0xe00002bcu),
         "Create power assertion (PreventUserIdleSystemSleep) failed (IOKit 0xe00002bc)."},
        {1, "Create power assertion (PreventUserIdleSystemSleep) failed (IOKit 0x00000001)."},
        {-1, "Create power assertion (PreventUserIdleSystemSleep) failed (IOKit 0xffffffff)."},
        {0x7fffffff, "Create power assertion (PreventUserIdleSystemSleep) failed (IOKit 0x7fffffff)."},
    };
    for (const auto& c : cases) {
        PowerAssertionError error("Create power assertion (PreventUserIdleSystemSleep)", c.code);
        EXPECT_EQ(error.description(), c.description);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.operation(), "Create power assertion (PreventUserIdleSystemSleep)");
    }
}

}  // namespace
}  // namespace zavrino
