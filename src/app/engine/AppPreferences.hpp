#pragma once

#include "app/engine/AwakeDuration.hpp"
#include "app/engine/BatteryThreshold.hpp"
#include "app/engine/MenuBarIconStyle.hpp"
#include "foundation/UserDefaults.hpp"
#include "runtime/Executor.hpp"
#include "runtime/Observable.hpp"

namespace zavrino {

/// The user's eleven choices, each kept in the user defaults under a key named like the property.
///
/// Observable: reading a property inside observation tracking tracks it, and a real change notifies
/// observers on the executor. Every assignment writes its key, even when the value does not change
/// (which notifies nobody). The defaults for absent or unusable stored values live only here; none is
/// registered with the store, so another reader of the keys sees them absent until the user changes
/// a setting.
///
/// Used on the executor's (main) thread only.
class AppPreferences {
  public:
    /// Reads every key now; writes nothing.
    AppPreferences(platform::UserDefaults& defaults, runtime::Executor& executor);
    AppPreferences(const AppPreferences&) = delete;
    AppPreferences& operator=(const AppPreferences&) = delete;

    platform::UserDefaults& defaults() const { return defaults_; }

    /// Start a session with `defaultDuration` at launch when there was no interrupted session.
    bool activateAtLaunch() const { return activateAtLaunch_.get(); }
    void setActivateAtLaunch(bool value);
    /// A left click on the status-bar item starts or stops a session instead of opening the menu.
    bool activateOnLeftClick() const { return activateOnLeftClick_.get(); }
    void setActivateOnLeftClick(bool value);
    /// The preset of the left click, the global shortcut and the launch start.
    AwakeDuration defaultDuration() const { return defaultDuration_.get(); }
    void setDefaultDuration(AwakeDuration value);
    MenuBarIconStyle menuBarIconStyle() const { return menuBarIconStyle_.get(); }
    void setMenuBarIconStyle(MenuBarIconStyle value);
    /// The status-bar icon is drawn half transparent while no session is active.
    bool dimIconWhenInactive() const { return dimIconWhenInactive_.get(); }
    void setDimIconWhenInactive(bool value);
    /// Sessions prevent only idle system sleep, not idle display sleep.
    bool allowDisplaySleep() const { return allowDisplaySleep_.get(); }
    void setAllowDisplaySleep(bool value);
    /// Stop the session when the Mac switches to battery power.
    bool deactivateOnBattery() const { return deactivateOnBattery_.get(); }
    void setDeactivateOnBattery(bool value);
    /// Stop the session on battery power once the level is at or below `batteryThreshold`.
    bool stopOnLowBattery() const { return stopOnLowBattery_.get(); }
    void setStopOnLowBattery(bool value);
    BatteryThreshold batteryThreshold() const { return batteryThreshold_.get(); }
    void setBatteryThreshold(BatteryThreshold value);
    /// Stop the session on serious or critical thermal pressure.
    bool stopOnThermalPressure() const { return stopOnThermalPressure_.get(); }
    void setStopOnThermalPressure(bool value);
    /// Post a notification after an automatic stop.
    bool notifyOnAutomaticStop() const { return notifyOnAutomaticStop_.get(); }
    void setNotifyOnAutomaticStop(bool value);

  private:
    template <class T>
    static void assign(runtime::Observable<T>& field, const T& value);

    platform::UserDefaults& defaults_;
    runtime::Observable<bool> activateAtLaunch_;
    runtime::Observable<bool> activateOnLeftClick_;
    runtime::Observable<AwakeDuration> defaultDuration_;
    runtime::Observable<MenuBarIconStyle> menuBarIconStyle_;
    runtime::Observable<bool> dimIconWhenInactive_;
    runtime::Observable<bool> allowDisplaySleep_;
    runtime::Observable<bool> deactivateOnBattery_;
    runtime::Observable<bool> stopOnLowBattery_;
    runtime::Observable<BatteryThreshold> batteryThreshold_;
    runtime::Observable<bool> stopOnThermalPressure_;
    runtime::Observable<bool> notifyOnAutomaticStop_;
};

}  // namespace zavrino
