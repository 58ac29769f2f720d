/*
 * Checks AppPreferences in both directions against a UserDefaults store kept in a temporary
 * folder: what stored values of fitting and unfitting types read as, and what an assignment leaves
 * in the store. Each set of preferences is copied into a plain struct whose text form is compared,
 * so a failure prints the whole set with its field names. Change notices are checked separately,
 * with a manual executor that the test runs until idle before it counts them. Values that must be
 * read from the store go in before the AppPreferences that reads them is built.
 */
#include "app/engine/AppPreferences.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TempDir.hpp"
#include "foundation/Logger.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"
#include "runtime/ObservationTracking.hpp"

namespace zavrino {
namespace {

using platform::PropertyValue;

/// Every preference at once, so one comparison shows which one read wrong.
struct Values {
    // These initial values are the expected preferences of a fresh user: the first case below
    // compares an untouched Values with preferences read from an empty store. A changed default in
    // AppPreferences has to be changed here too, and then the cases that expect no difference
    // follow by themselves.
    bool activateAtLaunch = false;
    bool activateOnLeftClick = false;
    AwakeDuration defaultDuration = AwakeDuration::indefinitely;
    MenuBarIconStyle menuBarIconStyle = MenuBarIconStyle::owl;
    bool dimIconWhenInactive = false;
    bool allowDisplaySleep = false;
    bool deactivateOnBattery = false;
    bool stopOnLowBattery = true;
    BatteryThreshold batteryThreshold = BatteryThreshold::twenty;
    bool stopOnThermalPressure = true;
    bool notifyOnAutomaticStop = false;

    static Values of(const AppPreferences& p) {
        // Filled by position, so the order must be that of the member declarations. Most
        // neighbours are Booleans, and two swapped getters would still compile while the
        // comparison blamed the wrong preference.
        return {p.activateAtLaunch(),      p.activateOnLeftClick(),  p.defaultDuration(),
                p.menuBarIconStyle(),      p.dimIconWhenInactive(),  p.allowDisplaySleep(),
                p.deactivateOnBattery(),   p.stopOnLowBattery(),     p.batteryThreshold(),
                p.stopOnThermalPressure(), p.notifyOnAutomaticStop()};
    }
    // Comparing this text instead of the structs lets gtest print both sides by field name.
    // Booleans appear as 0 and 1. A preference left out here would drop out of every comparison,
    // so a new member needs its entry.
    std::string describe() const {
        std::ostringstream out;
        out << "activateAtLaunch=" << activateAtLaunch << " activateOnLeftClick=" << activateOnLeftClick
            << " defaultDuration=" << defaultDuration.rawValue()
            << " menuBarIconStyle=" << menuBarIconStyle.toString()
            << " dimIconWhenInactive=" << dimIconWhenInactive << " allowDisplaySleep=" << allowDisplaySleep
            << " deactivateOnBattery=" << deactivateOnBattery << " stopOnLowBattery=" << stopOnLowBattery
            << " batteryThreshold=" << batteryThreshold.rawValue()
            << " stopOnThermalPressure=" << stopOnThermalPressure
            << " notifyOnAutomaticStop=" << notifyOnAutomaticStop;
        return out.str();
    }
};

// Holds one folder that outlives every store opened on it. The executor is built from the clock
// and must therefore be declared after it.
class AppPreferencesTest : public ::testing::Test {
  protected:
    // Each call builds a separate store object on the same folder. A second call therefore stands
    // for another process: it sees what the first store has put on disk, not what that object
    // holds in memory.
    std::unique_ptr<platform::UserDefaults> openDefaults() {
        return std::make_unique<platform::UserDefaults>(std::string(platform::kApplicationDefaultsDomain),
                                                        platform::Paths::simulated(root.path()),
                                                        platform::Logger("test", "UserDefaults", sink));
    }

    testing::TempDir root;
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
    runtime::ManualClock clock;
    runtime::ManualExecutor executor{clock};
};

// Two rules for Booleans are told apart here. Plain keys convert what they find, so "YES", 2 and
// "1" read true while "no", "on" and 0 read false. The strict keys (stopOnLowBattery,
// stopOnThermalPressure, notifyOnAutomaticStop) accept a Boolean or the numbers 0 and 1 and
// otherwise keep their default: a stored "NO" leaves stopOnLowBattery true, and 7 leaves
// notifyOnAutomaticStop false. Durations, styles and thresholds that match no preset also fall
// back to the default.
TEST_F(AppPreferencesTest, StoredValuesAreReadByEachKeysRule) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, PropertyValue>> stored;
        std::function<void(Values&)> expect;
    };
    // For cases that must read as the defaults, either because the stored value is refused or
    // because it converts to the default anyway.
    const auto same = [](Values&) {};
    const std::vector<Case> cases = {
        {"fresh user", {}, same},
        // Plain Booleans follow the store's own conversion, text included.
        {"Booleans stored as text and numbers",
         {{"activateAtLaunch", "YES"},
          {"activateOnLeftClick", 2},
          {"dimIconWhenInactive", "true"},
          {"allowDisplaySleep", "1"},
          {"deactivateOnBattery", 0.5}},
         [](Values& v) {
             v.activateAtLaunch = v.activateOnLeftClick = v.dimIconWhenInactive = v.allowDisplaySleep = true;
             // Stored as 0.5, which must count as true: a conversion that first cut the number
             // down to an integer would read false.
             v.deactivateOnBattery = true;
         }},
        {"Booleans stored as text the store reads false",
         {{"activateAtLaunch", "no"}, {"allowDisplaySleep", "on"}, {"deactivateOnBattery", PropertyValue(0)}},
         same},
        {"duration 3600",
         {{"defaultDuration", 3600}},
         [](Values& v) { v.defaultDuration = AwakeDuration::oneHour; }},
        {"duration 900 is no preset", {{"defaultDuration", 900}}, same},
        {"duration as text",
         {{"defaultDuration", "7200"}},
         [](Values& v) { v.defaultDuration = AwakeDuration::twoHours; }},
        {"style coffee",
         {{"menuBarIconStyle", "coffee"}},
         [](Values& v) { v.menuBarIconStyle = MenuBarIconStyle::coffee; }},
        {"style pill",
         {{"menuBarIconStyle", "pill"}},
         [](Values& v) { v.menuBarIconStyle = MenuBarIconStyle::pill; }},
        {"style Pill", {{"menuBarIconStyle", "Pill"}}, same},
        {"style as a number", {{"menuBarIconStyle", 2}}, same},
        {"threshold 50",
         {{"batteryThreshold", 50}},
         [](Values& v) { v.batteryThreshold = BatteryThreshold::fifty; }},
        {"threshold 25", {{"batteryThreshold", 25}}, same},
        {"threshold 0", {{"batteryThreshold", 0}}, same},
        {"strict Booleans stored as Booleans",
         {{"stopOnLowBattery", false}, {"stopOnThermalPressure", false}, {"notifyOnAutomaticStop", true}},
         [](Values& v) {
             v.stopOnLowBattery = v.stopOnThermalPressure = false;
             v.notifyOnAutomaticStop = true;
         }},
        {"strict Booleans stored as 0 and 1",
         {{"stopOnLowBattery", 0}, {"stopOnThermalPressure", 0}, {"notifyOnAutomaticStop", 1}},
         [](Values& v) {
             // The numbers 0 and 1 are accepted by the strict keys, unlike the 2 and 7 of the last
             // case.
             v.stopOnLowBattery = v.stopOnThermalPressure = false;
             v.notifyOnAutomaticStop = true;
         }},
        {"strict Booleans stored as text",
         {{"stopOnLowBattery", "NO"}, {"stopOnThermalPressure", "false"}, {"notifyOnAutomaticStop", "YES"}},
         same},
        {"strict Booleans stored as other numbers and data",
         {{"stopOnLowBattery", 2},
          {"stopOnThermalPressure", platform::PropertyData{0}},
          {"notifyOnAutomaticStop", 7}},
         same},
    };
    for (const auto& c : cases) {
        // A folder per case keeps one case's keys from reaching the next, and the count of stored
        // keys at the end of the loop depends on that as well.
        testing::TempDir fresh;
        platform::UserDefaults defaults(std::string(platform::kApplicationDefaultsDomain),
                                        platform::Paths::simulated(fresh.path()),
                                        platform::Logger("test", "UserDefaults", sink));
        for (const auto& [key, value] : c.stored)
            defaults.set(value, key);
        // Starts from the defaults, so a case names just the preferences its stored values change.
        Values expected;
        c.expect(expected);
        AppPreferences preferences(defaults, executor);
        EXPECT_EQ(Values::of(preferences).describe(), expected.describe()) << c.name;
        // Reading writes nothing back: what was stored is all there is.
        EXPECT_EQ(defaults.dictionaryRepresentation().size(), c.stored.size()) << c.name;
    }
}

// Every value assigned here differs from its default, so a setter that wrote nothing, or wrote the
// default, fails. The stored forms are part of the contract with existing stores: a duration is
// its number of seconds (two hours is 7200), a threshold its number (50), a style its lower-case
// name.
TEST_F(AppPreferencesTest, EveryAssignmentWritesItsKeyInItsStoredForm) {
    auto defaults = openDefaults();
    AppPreferences preferences(*defaults, executor);
    struct Case {
        const char* key;
        std::function<void()> assign;
        PropertyValue written;
    };
    const std::vector<Case> cases = {
        {"activateAtLaunch", [&] { preferences.setActivateAtLaunch(true); }, true},
        {"activateOnLeftClick", [&] { preferences.setActivateOnLeftClick(true); }, true},
        {"defaultDuration", [&] { preferences.setDefaultDuration(AwakeDuration::twoHours); }, 7200},
        {"menuBarIconStyle", [&] { preferences.setMenuBarIconStyle(MenuBarIconStyle::coffee); }, "coffee"},
        {"dimIconWhenInactive", [&] { preferences.setDimIconWhenInactive(true); }, true},
        {"allowDisplaySleep", [&] { preferences.setAllowDisplaySleep(true); }, true},
        {"deactivateOnBattery", [&] { preferences.setDeactivateOnBattery(true); }, true},
        {"stopOnLowBattery", [&] { preferences.setStopOnLowBattery(false); }, false},
        {"batteryThreshold", [&] { preferences.setBatteryThreshold(BatteryThreshold::fifty); }, 50},
        {"stopOnThermalPressure", [&] { preferences.setStopOnThermalPressure(false); }, false},
        {"notifyOnAutomaticStop", [&] { preferences.setNotifyOnAutomaticStop(true); }, true},
    };
    for (const auto& c : cases) {
        c.assign();
        EXPECT_EQ(defaults->objectForKey(c.key), c.written) << c.key;
    }

    // Another process reading the file sees every choice.
    auto reread = openDefaults();
    // The first store is still open at this point, so the assignments must have reached the file
    // without waiting for it to be destroyed.
    AppPreferences again(*reread, executor);
    EXPECT_EQ(Values::of(again).describe(), Values::of(preferences).describe());
    // The comparison above would also hold if both objects had gone back to the defaults; this one
    // pins the actual values. They are given by position, in the order of the members of Values.
    EXPECT_EQ(Values::of(again).describe(),
              (Values{true, true, AwakeDuration::twoHours, MenuBarIconStyle::coffee, true, true, true, false,
                      BatteryThreshold::fifty, false, true})
                  .describe());
}

// An assignment has two effects with different conditions: the write happens even when the value
// stays the same, the notice to observers just when it changes.
TEST_F(AppPreferencesTest, AnUnchangedAssignmentWritesButNotifiesNobody) {
    auto defaults = openDefaults();
    AppPreferences preferences(*defaults, executor);
    int notices = 0;
    std::optional<runtime::Subscription> tracking;
    // The first closure reads the two preferences to be observed, the second runs on a change and
    // calls track again to observe the next one. The function refers to itself and to the
    // subscription by reference, so both have to outlive the tracking.
    std::function<void()> track = [&] {
        tracking.emplace(runtime::withObservationTracking(
            [&] {
                (void)preferences.allowDisplaySleep();
                (void)preferences.defaultDuration();
            },
            [&] {
                ++notices;
                track();
            }));
    };
    track();

    // Both keys are absent from the store and already read as these values. The keys must appear,
    // with indefinitely stored as 0, yet no notice may come.
    preferences.setAllowDisplaySleep(false);
    preferences.setDefaultDuration(AwakeDuration::indefinitely);
    executor.runUntilIdle();
    EXPECT_EQ(notices, 0);
    EXPECT_EQ(defaults->objectForKey("allowDisplaySleep"), PropertyValue(false));
    EXPECT_EQ(defaults->objectForKey("defaultDuration"), PropertyValue(0));

    preferences.setAllowDisplaySleep(true);
    executor.runUntilIdle();
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE(preferences.allowDisplaySleep());
    EXPECT_EQ(defaults->objectForKey("allowDisplaySleep"), PropertyValue(true));

    // A value the store cannot use is still replaced by an assignment of the value it read as.
    defaults->set("Pill", "menuBarIconStyle");
    // Built after the bad text was stored, so it reads "Pill" as the default owl. Assigning owl is
    // then no change of value, and skipping the write on that ground would leave "Pill" in the
    // store.
    AppPreferences fromPill(*defaults, executor);
    fromPill.setMenuBarIconStyle(MenuBarIconStyle::owl);
    EXPECT_EQ(defaults->objectForKey("menuBarIconStyle"), PropertyValue("owl"));

    preferences.setDefaultDuration(AwakeDuration::oneHour);
    executor.runUntilIdle();
    // The second notice shows that the tracking was renewed after the first. The style assignment
    // in between adds none, since it was made on another object and the style is not among the
    // observed preferences.
    EXPECT_EQ(notices, 2);
}

}  // namespace
}  // namespace zavrino
