/*
 * Pins the raw values, names, titles and icon names of the enumerations, and the texts of the
 * notices shown when a session stops. Tables pair an input with its expected result; lookups must
 * give an empty optional for anything that is not an exact stored form. Percent text depends on
 * the locale, so the tests that compare it set one through a ScopedEnvironment before they ask for
 * a title or message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ScopedEnvironment.hpp"
#include "app/engine/AwakeDuration.hpp"
#include "app/engine/BatteryThreshold.hpp"
#include "app/engine/MenuBarIconStyle.hpp"
#include "app/engine/SessionStopNotice.hpp"

namespace zavrino {
namespace {

TEST(SharedEnumerationsTest, DurationsAreFoundOnlyByTheirExactSeconds) {
    struct Case {
        std::int64_t seconds;
        std::optional<AwakeDuration> expected;
    };
    // Zero is a real stored value here, the one for an indefinite session, so it must not be read
    // as "nothing stored". 599 and 601 rule out rounding to the nearest preset, and 900 rules out
    // picking a neighbour between 600 and 1800.
    const std::vector<Case> cases = {
        {0, AwakeDuration::indefinitely},
        {600, AwakeDuration::tenMinutes},
        {1800, AwakeDuration::thirtyMinutes},
        {3600, AwakeDuration::oneHour},
        {7200, AwakeDuration::twoHours},
        {14400, AwakeDuration::fourHours},
        {28800, AwakeDuration::eightHours},
        {43200, AwakeDuration::twelveHours},
        {599, std::nullopt},
        {601, std::nullopt},
        {-600, std::nullopt},
        {900, std::nullopt},
        {60, std::nullopt},
        {86400, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AwakeDuration::fromRawValue(c.seconds), c.expected) << c.seconds;
}

TEST(SharedEnumerationsTest, ThresholdsAreFoundOnlyByTheirExactPercent) {
    struct Case {
        std::int64_t percent;
        std::optional<BatteryThreshold> expected;
    };
    // Unlike the durations, zero has no case here. 15 and 25 lie halfway between two thresholds,
    // so a lookup that rounded either way would be caught, and -20 catches one that drops the
    // sign.
    const std::vector<Case> cases = {
        {10, BatteryThreshold::ten},
        {20, BatteryThreshold::twenty},
        {30, BatteryThreshold::thirty},
        {40, BatteryThreshold::forty},
        {50, BatteryThreshold::fifty},
        {0, std::nullopt},
        {15, std::nullopt},
        {25, std::nullopt},
        {100, std::nullopt},
        {-20, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BatteryThreshold::fromRawValue(c.percent), c.expected) << c.percent;
}

TEST(SharedEnumerationsTest, IconStylesAreFoundOnlyByTheirExactName) {
    struct Case {
        std::string text;
        std::optional<MenuBarIconStyle> expected;
    };
    // "Coffee cup" is the title of the coffee style, not its stored name, so the lookup must
    // refuse it. "Owl" and "Pill" are likewise titles, and differ from the stored names by their
    // capital alone.
    const std::vector<Case> cases = {
        {"owl", MenuBarIconStyle::owl},
        {"coffee", MenuBarIconStyle::coffee},
        {"pill", MenuBarIconStyle::pill},
        {"Owl", std::nullopt},
        {"owl ", std::nullopt},
        {"Pill", std::nullopt},
        {"", std::nullopt},
        {"Coffee cup", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MenuBarIconStyle::fromString(c.text), c.expected) << '"' << c.text << '"';
}

// The vectors are compared element by element, so both the order of allCases() and the values are
// fixed. Reordering the cases, adding one or changing a raw value fails here, even if the lookups
// above still agree with themselves.
TEST(SharedEnumerationsTest, AllCasesKeepTheMenuOrderAndTheirStoredForms) {
    std::vector<std::int64_t> seconds;
    for (AwakeDuration d : AwakeDuration::allCases())
        seconds.push_back(d.rawValue());
    EXPECT_EQ(seconds, (std::vector<std::int64_t>{0, 600, 1800, 3600, 7200, 14400, 28800, 43200}));

    std::vector<std::int64_t> percents;
    for (BatteryThreshold t : BatteryThreshold::allCases())
        percents.push_back(t.rawValue());
    EXPECT_EQ(percents, (std::vector<std::int64_t>{10, 20, 30, 40, 50}));

    std::vector<std::string> styles;
    for (MenuBarIconStyle s : MenuBarIconStyle::allCases())
        styles.emplace_back(s.toString());
    EXPECT_EQ(styles, (std::vector<std::string>{"owl", "coffee", "pill"}));
}

TEST(SharedEnumerationsTest, TitlesAndIconsAreTheOnesThePickersAndMenuShow) {
    std::vector<std::string> durationTitles;
    for (AwakeDuration d : AwakeDuration::allCases())
        durationTitles.push_back(d.durationTitle());
    EXPECT_EQ(durationTitles, (std::vector<std::string>{"Indefinitely", "10 Minutes", "30 Minutes", "1 Hour",
                                                        "2 Hours", "4 Hours", "8 Hours", "12 Hours"}));

    // The duration titles above carry no percent sign and are compared without a set locale. The
    // threshold titles do, so the locale has to be in place before the first thresholdTitle()
    // call.
    testing::ScopedEnvironment environment;
    environment.locale("en_US.UTF-8");
    std::vector<std::string> thresholdTitles;
    for (BatteryThreshold t : BatteryThreshold::allCases())
        thresholdTitles.push_back(t.thresholdTitle());
    EXPECT_EQ(thresholdTitles, (std::vector<std::string>{"10%", "20%", "30%", "40%", "50%"}));

    struct StyleCase {
        MenuBarIconStyle style;
        std::string title, active, inactive;
    };
    // The stored name, the title and the resource names are separate texts: the owl's icons end in
    // Awake and Asleep, the other two styles' in Active and Inactive. Building a resource name
    // from the style name with one fixed suffix would therefore fail for one group.
    const std::vector<StyleCase> styles = {
        {MenuBarIconStyle::owl, "Owl", "MenuBarOwlAwake", "MenuBarOwlAsleep"},
        {MenuBarIconStyle::coffee, "Coffee cup", "MenuBarCoffeeActive", "MenuBarCoffeeInactive"},
        {MenuBarIconStyle::pill, "Pill", "MenuBarPillActive", "MenuBarPillInactive"},
    };
    for (const auto& c : styles) {
        EXPECT_EQ(c.style.styleTitle(), c.title);
        EXPECT_EQ(c.style.iconResource(true), c.active);
        EXPECT_EQ(c.style.iconResource(false), c.inactive);
    }
}

TEST(SharedEnumerationsTest, PercentagesFollowTheLocalesPercentStyle) {
    struct Case {
        const char* locale;
        const char* threshold;
        const char* message;
    };
    // Both the place of the sign and the gap vary: German puts a no-break space (U+00A0) before
    // it, Turkish writes the sign first, and the plain C locale gives the same text as US English.
    // A normal space in the German rows would not compare equal, though it looks the same in a
    // log.
    const Case cases[] = {
        {"en_US.UTF-8", "20%", "Battery reached 7%."},
        {"de_DE.UTF-8", "20\u00a0%", "Battery reached 7\u00a0%."},
        {"tr_TR.UTF-8", "%20", "Battery reached %7."},
        {"C", "20%", "Battery reached 7%."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        // Declared inside the loop, so each row has its own environment object, which is destroyed
        // before the next row sets its locale.
        testing::ScopedEnvironment environment;
        environment.locale(c.locale);
        EXPECT_EQ(BatteryThreshold(BatteryThreshold::twenty).thresholdTitle(), c.threshold);
        // The message sets the percentage inside an English sentence: under tr_TR the number
        // becomes "%7" while the words around it stay the same.
        EXPECT_EQ(SessionStopNotice::lowBattery(7).noticeMessage(), c.message);
    }
}

TEST(SharedEnumerationsTest, StopNoticesCarryTheirTexts) {
    // The low battery messages contain a percentage, so the locale is fixed before the table is
    // built and compared.
    testing::ScopedEnvironment environment;
    environment.locale("en_US.UTF-8");
    const std::string chargingHint =
        "Charging does not restart the session. Choose a duration when you're ready.";
    struct Case {
        SessionStopNotice notice;
        std::string message, shortTitle, hint;
    };
    // The percent passed to lowBattery() goes into the message but not into the short title or the
    // hint. Zero is a valid reading and must appear as "0%", not as a missing value. Three of the
    // rows use the low battery notice, and the switch to battery power shares its charging hint.
    const std::vector<Case> cases = {
        {SessionStopNotice::lowBattery(20), "Battery reached 20%.", "Stopped \u00B7 Low battery",
         chargingHint},
        {SessionStopNotice::lowBattery(5), "Battery reached 5%.", "Stopped \u00B7 Low battery", chargingHint},
        {SessionStopNotice::lowBattery(0), "Battery reached 0%.", "Stopped \u00B7 Low battery", chargingHint},
        {SessionStopNotice::timerEnded(), "The selected duration has ended.", "Stopped \u00B7 Timer ended",
         "Choose a duration to start a new session."},
        {SessionStopNotice::switchedToBattery(), "The Mac switched to battery power.",
         "Stopped \u00B7 Battery power", chargingHint},
        {SessionStopNotice::thermalPressure(), "macOS reported serious thermal pressure.",
         "Stopped \u00B7 Thermal protection", "Let the Mac cool down before starting a new session."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.notice.noticeMessage(), c.message);
        EXPECT_EQ(c.notice.noticeShortTitle(), c.shortTitle);
        EXPECT_EQ(c.notice.noticeHint(), c.hint);
    }
    // The middle dot is U+00B7 between single spaces, as UTF-8.
    EXPECT_EQ(SessionStopNotice::timerEnded().noticeShortTitle(), "Stopped \xC2\xB7 Timer ended");
}

TEST(SharedEnumerationsTest, LowBatteryNoticesAreEqualOnlyWithTheSamePercent) {
    EXPECT_EQ(SessionStopNotice::lowBattery(7), SessionStopNotice::lowBattery(7));
    EXPECT_NE(SessionStopNotice::lowBattery(7), SessionStopNotice::lowBattery(8));
    EXPECT_EQ(SessionStopNotice::lowBattery(7).percent(), 7);
    const std::vector<SessionStopNotice> others = {SessionStopNotice::timerEnded(),
                                                   SessionStopNotice::switchedToBattery(),
                                                   SessionStopNotice::thermalPressure()};
    for (const auto& other : others) {
        // Zero is the percent most easily confused with none. The other notices hold an empty
        // percent, so a comparison that replaced a missing value with 0 and looked at nothing else
        // would find these equal.
        EXPECT_NE(SessionStopNotice::lowBattery(0), other);
        EXPECT_EQ(other.percent(), std::nullopt);
    }
}

}  // namespace
}  // namespace zavrino
