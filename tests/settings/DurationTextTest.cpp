/*
 * Checks three ways of writing a number of seconds as text, including negative, undefined and
 * infinite input.
 */
#include "app/settings/DurationText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zavrino {
namespace {

TEST(DurationTextTest, DetailedUsesSecondsBelowAMinuteElseHoursAndMinutes) {
    // 59.9 is cut to 59 and not rounded up to a minute. From a minute on, leftover seconds are
    // dropped and zero minutes left out, so 1,234 hours and 59 seconds reads 1,234 hr.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {59.9, "59 sec"}, {60, "1 min"},           {3660, "1 hr, 1 min"}, {7200, "2 hr"},
        {-5, "0 sec"},    {std::nan(""), "0 sec"}, {0, "0 sec"},          {3600 * 1234 + 59, "1,234 hr"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DurationText::detailed(c.seconds).toStdString(), c.text) << c.seconds;
}

TEST(DurationTextTest, HoursAndMinutesCutTowardZero) {
    // Infinity is capped: the expected text is 1e15 seconds cut to whole minutes.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {59.9, "0 min"},       {60, "1 min"},
        {3660, "1 hr, 1 min"}, {7200, "2 hr"},
        {-1, "0 min"},         {std::numeric_limits<double>::infinity(), "277,777,777,777 hr, 46 min"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DurationText::hoursAndMinutes(c.seconds).toStdString(), c.text) << c.seconds;
}

TEST(DurationTextTest, BriefTakesOneUnitAndAtMostOneFractionDigit) {
    // This form rounds instead of cutting: 100 / 60 is 1.67 and gives 1.7m. A zero fraction is
    // dropped, as in 1h.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {45, "45s"}, {90, "1.5m"}, {5400, "1.5h"}, {3600, "1h"}, {0, "0s"}, {-3, "0s"}, {100, "1.7m"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DurationText::brief(c.seconds).toStdString(), c.text) << c.seconds;
}

}  // namespace
}  // namespace zavrino
