/*
 * Keeps the application's preferences as observable values backed by the user defaults. The
 * constructor fills each field from its stored key, with the helpers above it replacing unusable
 * entries by a fallback; after that, reads of the defaults play no part here. Each setter passes
 * the new value through assign to the observable field and then stores it under the same key. The
 * key strings and stored forms in the setters must therefore match those the constructor reads, or
 * a choice is lost at the next construction.
 */
#include "app/engine/AppPreferences.hpp"

#include <optional>
#include <string>

namespace zavrino {

namespace {

/// The stored object when it is a Boolean, where a stored number 0 or 1 also counts as one; none for
/// an absent key and anything else (text, other numbers, data…).
std::optional<bool> storedBoolean(const platform::UserDefaults& defaults, const char* key) {
    // Fetching the object itself keeps "nothing usable stored" apart from a stored false, so the
    // caller can pick a fallback of true.
    std::optional<platform::PropertyValue> value = defaults.objectForKey(key);
    if (!value)
        return std::nullopt;
    if (const bool* b = value->asBool())
        return *b;
    // A stored 2 fails this test and the one for reals, and ends as none rather than true.
    if (const std::int64_t* i = value->asInteger(); i && (*i == 0 || *i == 1))
        return *i == 1;
    if (const double* d = value->asReal(); d && (*d == 0.0 || *d == 1.0))
        return *d == 1.0;
    return std::nullopt;
}

AwakeDuration storedDuration(const platform::UserDefaults& defaults) {
    // A number that is no known duration falls back to indefinitely.
    return AwakeDuration::fromRawValue(defaults.integerForKey("defaultDuration"))
        .value_or(AwakeDuration::indefinitely);
}

MenuBarIconStyle storedIconStyle(const platform::UserDefaults& defaults) {
    std::optional<std::string> text = defaults.stringForKey("menuBarIconStyle");
    // Both missing text and text that names no style end as owl.
    return text ? MenuBarIconStyle::fromString(*text).value_or(MenuBarIconStyle::owl) : MenuBarIconStyle::owl;
}

BatteryThreshold storedThreshold(const platform::UserDefaults& defaults) {
    return BatteryThreshold::fromRawValue(defaults.integerForKey("batteryThreshold"))
        .value_or(BatteryThreshold::twenty);
}

}  // namespace

// Fallbacks go into the fields only and are not written back, so an unusable entry stays stored
// until its setter runs. With text under "stopOnLowBattery", for example, storedBoolean gives none
// and the field starts as true.
AppPreferences::AppPreferences(platform::UserDefaults& defaults, runtime::Executor& executor)
    : defaults_(defaults),
      activateAtLaunch_(executor, defaults.boolForKey("activateAtLaunch")),
      activateOnLeftClick_(executor, defaults.boolForKey("activateOnLeftClick")),
      defaultDuration_(executor, storedDuration(defaults)),
      menuBarIconStyle_(executor, storedIconStyle(defaults)),
      dimIconWhenInactive_(executor, defaults.boolForKey("dimIconWhenInactive")),
      allowDisplaySleep_(executor, defaults.boolForKey("allowDisplaySleep")),
      deactivateOnBattery_(executor, defaults.boolForKey("deactivateOnBattery")),
      stopOnLowBattery_(executor, storedBoolean(defaults, "stopOnLowBattery").value_or(true)),
      batteryThreshold_(executor, storedThreshold(defaults)),
      stopOnThermalPressure_(executor, storedBoolean(defaults, "stopOnThermalPressure").value_or(true)),
      notifyOnAutomaticStop_(executor, storedBoolean(defaults, "notifyOnAutomaticStop").value_or(false)) {}

template <class T>
void AppPreferences::assign(runtime::Observable<T>& field, const T& value) {
    // An unchanged value notifies nobody but still counts as a read of the property.
    if (!field.set(value))
        (void)field.get();
}

void AppPreferences::setActivateAtLaunch(bool value) {
    assign(activateAtLaunch_, value);
    defaults_.set(value, "activateAtLaunch");
}

void AppPreferences::setActivateOnLeftClick(bool value) {
    assign(activateOnLeftClick_, value);
    defaults_.set(value, "activateOnLeftClick");
}

void AppPreferences::setDefaultDuration(AwakeDuration value) {
    assign(defaultDuration_, value);
    // Stored as the raw value because storedDuration rebuilds it with fromRawValue.
    defaults_.set(value.rawValue(), "defaultDuration");
}

void AppPreferences::setMenuBarIconStyle(MenuBarIconStyle value) {
    assign(menuBarIconStyle_, value);
    // This text has to be one that fromString accepts, or the next construction shows the owl.
    defaults_.set(value.toString(), "menuBarIconStyle");
}

void AppPreferences::setDimIconWhenInactive(bool value) {
    assign(dimIconWhenInactive_, value);
    defaults_.set(value, "dimIconWhenInactive");
}

void AppPreferences::setAllowDisplaySleep(bool value) {
    assign(allowDisplaySleep_, value);
    defaults_.set(value, "allowDisplaySleep");
}

void AppPreferences::setDeactivateOnBattery(bool value) {
    assign(deactivateOnBattery_, value);
    defaults_.set(value, "deactivateOnBattery");
}

void AppPreferences::setStopOnLowBattery(bool value) {
    assign(stopOnLowBattery_, value);
    // Stored even when the field did not change: setting true while the key is absent notifies
    // nobody, yet replaces the fallback with an explicit entry.
    defaults_.set(value, "stopOnLowBattery");
}

void AppPreferences::setBatteryThreshold(BatteryThreshold value) {
    assign(batteryThreshold_, value);
    defaults_.set(value.rawValue(), "batteryThreshold");
}

void AppPreferences::setStopOnThermalPressure(bool value) {
    assign(stopOnThermalPressure_, value);
    defaults_.set(value, "stopOnThermalPressure");
}

void AppPreferences::setNotifyOnAutomaticStop(bool value) {
    assign(notifyOnAutomaticStop_, value);
    // The fallback for this key is false, so only a stored true, 1 or 1.0 turns it on at the next
    // construction.
    defaults_.set(value, "notifyOnAutomaticStop");
}

}  // namespace zavrino
