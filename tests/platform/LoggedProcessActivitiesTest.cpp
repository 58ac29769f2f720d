/*
 * Begins two activities, ends one of them, and compares the count of active ones and the captured
 * log lines with that. Ending a token that isn't active must change neither.
 */
#include "platform/LoggedProcessActivities.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace zavrino::platform {
namespace {

TEST(LoggedProcessActivitiesTest, KeepsEachActivityUntilItsEndAndLogsBothAtDebugLevel) {
    auto sink = std::make_shared<CapturingLogSink>();
    LoggedProcessActivities activities(Logger("com.quillmarsh.zavrino", "LidWake", sink));

    const auto first =
        activities.beginActivity(ProcessActivities::kUserInitiatedAllowingIdleSystemSleep, "Renew the lease");
    const auto second = activities.beginActivity(0, "Other work");
    // Zero has to stay free as a token, since ending 0 is ignored below.
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(activities.activeCount(), 2u);

    activities.endActivity(first);
    activities.endActivity(first);  // ended already: ignored
    activities.endActivity(0);      // never begun: ignored
    EXPECT_EQ(activities.activeCount(), 1u);

    const auto lines = sink->lines();
    // Two beginnings and one end; the two ignored calls leave no line.
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines)
        EXPECT_EQ(line.level, LogLevel::debug) << line.message;
    EXPECT_NE(lines[0].message.find("options=0x00efffff reason=Renew the lease"), std::string::npos)
        << lines[0].message;
    // The end names the reason given at the beginning, though only the token was passed.
    EXPECT_NE(lines[2].message.find("ended reason=Renew the lease"), std::string::npos) << lines[2].message;
}

}  // namespace
}  // namespace zavrino::platform
