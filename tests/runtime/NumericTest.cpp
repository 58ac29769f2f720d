/*
 * Checks the conversion of doubles to integer types and sums that stop at the limits of their
 * type. Where the integer cannot hold the value, exactWhole gives an empty optional, while
 * clampedWhole gives the nearer limit, or 0 for NaN.
 */
#include "runtime/Numeric.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zavrino::runtime {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(NumericTest, AFloatingValueBecomesAnIntegerOnlyWhereTheIntegerHoldsIt) {
    struct Case {
        double value;
        std::optional<std::int64_t> exact;
        std::int64_t clamped;
    };
    // The doubles next to the limits matter most. 2^53 + 1 has no double, so that literal is
    // already 9007199254740992 before the call. -2^63 is exactly kMin, but 2^63 is one more than
    // kMax, and the next double below -2^63 lies 2048 further down.
    const Case cases[] = {
        {0, 0, 0},
        {-0.0, 0, 0},
        {42, 42, 42},
        {-1e15, -1'000'000'000'000'000, -1'000'000'000'000'000},
        {9007199254740993.0, 9007199254740992, 9007199254740992},
        {-9223372036854775808.0, kMin, kMin},
        {9223372036854775808.0, std::nullopt, kMax},
        {-9223372036854777856.0, std::nullopt, kMin},
        {1e300, std::nullopt, kMax},
        {-1e300, std::nullopt, kMin},
        {kInfinity, std::nullopt, kMax},
        {-kInfinity, std::nullopt, kMin},
        {kNaN, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(exactWhole<std::int64_t>(c.value), c.exact);
        EXPECT_EQ(clampedWhole<std::int64_t>(c.value), c.clamped);
    }
    // A fraction is rounded toward zero by the clamping form.
    EXPECT_EQ(clampedWhole<std::int64_t>(-2.75), -2);
    EXPECT_EQ(clampedWhole<int>(3e9), std::numeric_limits<int>::max());
    EXPECT_EQ(exactWhole<int>(2147483647.0), 2147483647);
    EXPECT_EQ(exactWhole<int>(2147483648.0), std::nullopt);
    // A negative value must give nothing, not wrap round to 4294967295.
    EXPECT_EQ(exactWhole<std::uint32_t>(-1), std::nullopt);
    EXPECT_EQ(exactWhole<std::uint32_t>(4294967295.0), 4294967295u);
}

TEST(NumericTest, SumsStopAtTheLimits) {
    EXPECT_EQ(saturatingAdd<std::int64_t>(kMax, 1), kMax);
    EXPECT_EQ(saturatingAdd<std::int64_t>(kMax - 1, 1), kMax);
    EXPECT_EQ(saturatingAdd<std::int64_t>(kMin, -1), kMin);
    // Operands of opposite sign cannot overflow, so this is the plain sum.
    EXPECT_EQ(saturatingAdd<std::int64_t>(kMax, kMin), -1);
    EXPECT_EQ(saturatingAdd<std::int64_t>(40, 2), 42);

    constexpr double kLargest = std::numeric_limits<double>::max();
    EXPECT_EQ(saturatingAdd(kLargest, kLargest), kLargest);
    EXPECT_EQ(saturatingAdd(-kLargest, -kLargest), -kLargest);
    // Doubles of this size lie so far apart that adding 30 rounds back to the same value.
    EXPECT_EQ(saturatingAdd(kLargest, 30.0), kLargest);
    EXPECT_EQ(saturatingAdd(0.1, 0.2), 0.1 + 0.2);
    // What is not finite to begin with is left as it is.
    EXPECT_EQ(saturatingAdd(kInfinity, 1.0), kInfinity);
    // NaN is not equal even to itself, so an equality check would fail here.
    EXPECT_TRUE(std::isnan(saturatingAdd(kNaN, 1.0)));
}

}  // namespace
}  // namespace zavrino::runtime
