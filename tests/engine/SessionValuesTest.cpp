/*
 * Checks equality and text conversion of the values that describe a keep-awake session and its
 * end. The equality checks copy one baseline session and change a single field each time, so a
 * failure points at the field the comparison missed. The name lookups accept an exact match and
 * give an empty optional for the near misses.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/engine/AwakeMode.hpp"
#include "app/engine/KeepAwakeSession.hpp"
#include "app/engine/StopReason.hpp"

namespace zavrino {
namespace {

TEST(SessionValuesTest, SessionsCompareEveryField) {
    const KeepAwakeSession custom{Uuid::random(), std::nullopt, std::nullopt, 60.0, 1060.0};
    EXPECT_EQ(custom, custom);

    const KeepAwakeSession indefinite{Uuid::random(), AwakeDuration::indefinitely, std::nullopt, std::nullopt,
                                      std::nullopt};
    EXPECT_EQ(indefinite, indefinite);

    auto otherId = custom;
    otherId.id = Uuid::random();
    EXPECT_NE(custom, otherId);

    // Half a second apart: a comparison on truncated whole seconds would take 60.5 and 60.0 for
    // equal.
    auto otherLength = custom;
    otherLength.customSeconds = 60.5;
    EXPECT_NE(custom, otherLength);

    auto otherDeadline = custom;
    otherDeadline.deadline = std::nullopt;
    EXPECT_NE(custom, otherDeadline);

    auto withEndDate = custom;
    withEndDate.endDate = Date::fromReferenceSeconds(0);
    EXPECT_NE(custom, withEndDate);

    auto asPreset = custom;
    asPreset.duration = AwakeDuration::tenMinutes;
    EXPECT_NE(custom, asPreset);
}

TEST(SessionValuesTest, StopReasonsAreFoundOnlyByTheirExactName) {
    for (StopReason r : StopReason::allCases())
        EXPECT_EQ(StopReason::fromString(r.toString()), r);
    EXPECT_EQ(StopReason::fromString("applicationExit"), StopReason::applicationExit);
    EXPECT_EQ(StopReason::fromString("lowBattery"), StopReason::lowBattery);
    // Lookup neither folds case nor trims: "lowbattery" misses lowBattery by one capital. The
    // quotes in the failure message make an empty text or a trailing space visible.
    for (std::string text : {"User", "timer", "", "lowbattery", "systemSleep "})
        EXPECT_EQ(StopReason::fromString(text), std::nullopt) << '"' << text << '"';
}

TEST(SessionValuesTest, ModesAreLoggedByTheirCaseNames) {
    EXPECT_EQ(toString(AwakeMode::system), "system");
    EXPECT_EQ(toString(AwakeMode::systemAndDisplay), "systemAndDisplay");
}

}  // namespace
}  // namespace zavrino
