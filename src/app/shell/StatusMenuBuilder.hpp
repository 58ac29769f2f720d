#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/engine/AppPreferences.hpp"
#include "app/engine/AwakeDuration.hpp"
#include "app/engine/KeepAwakeController.hpp"
#include "app/engine/SessionStopNotice.hpp"
#include "app/shell/StatusMenuServices.hpp"

class QAction;
class QMenu;
class QObject;
class QStyle;

namespace zavrino {

/// The status menu: the state of the keep-awake session in a heading line, the preset durations and
/// the custom time, Deactivate, Resume, Try Again, the stop and error details, and a "More…" submenu
/// with display sleep, Settings, About, Support and Quit.
///
/// The menu is built once; `updateMenu` only changes its items in place (titles, images,
/// visibility, enablement, check marks) from the session controller and the preferences. It reads
/// them through their observable properties, so observation tracking around a call sees every value
/// the menu depends on. The model decides every check mark: a click never flips one by itself.
///
/// Opening the top-level menu updates it, marks it visible to the controller and makes a countdown
/// tick every second while it stays open; closing it returns the countdown to normal. Ctrl+, and
/// Ctrl+Q reach "Settings…" and "Quit Zavrino" while the menu is open.
///
/// Objects are named after their roles (`stopItem`, `heading`, `durationItem3600`, `moreMenu`,
/// `quitItem`…). Main thread only; needs a QApplication.
class StatusMenuBuilder {
  public:
    /// Builds the menu and updates it once.
    StatusMenuBuilder(std::shared_ptr<AppPreferences> preferences,
                      std::shared_ptr<KeepAwakeController> session, StatusMenuServices services);
    ~StatusMenuBuilder();
    StatusMenuBuilder(const StatusMenuBuilder&) = delete;
    StatusMenuBuilder& operator=(const StatusMenuBuilder&) = delete;

    /// The status menu, for the status item to show.
    QMenu& menu() { return *menu_; }
    /// Re-evaluates every item from the controller and the preferences.
    void updateMenu();

    /// Opens the settings window; set by the status item. Until then "Settings…" does nothing.
    std::function<void()> onOpenSettings;
    /// Shows the custom-time window; set by the status item. Until then "Custom Time…" does nothing.
    std::function<void()> onOpenCustomTime;

    /// The symbol shown for a stop notice, in the heading and the stop-details alert.
    static std::string symbolName(const SessionStopNotice& notice);

    // What the menus report while they are shown (connected to their signals; public for the status
    // item's own click handling and for tests).
    /// Either menu is about to be shown.
    void menuNeedsUpdate(QMenu& menu);
    /// The top-level menu opens: the countdown ticks every second while it stays open.
    void menuWillOpen(QMenu& menu);
    /// The top-level menu closed: the countdown goes back to normal.
    void menuDidClose(QMenu& menu);

    // The items' actions.
    void stop();
    /// Starts the preset whose seconds are `sender`'s tag; a tag that is no preset does nothing.
    void selectDuration(const QAction& sender);
    void resumeSession();
    void retry();
    void openCustomTime();
    void toggleDisplaySleep();
    void showSettings();
    void showStopDetails();
    void showError();
    void showAbout();
    void openSupport();
    void quit();

  private:
    void build();
    QAction* addAction(QMenu& menu, const char* objectName, const std::string& title,
                       std::function<void()> handler);
    /// Shows `title` as the item's text (an ampersand is shown, not taken as a mnemonic).
    static void setTitle(QAction& action, const std::string& title);
    void activate();

    std::shared_ptr<AppPreferences> preferences_;
    std::shared_ptr<KeepAwakeController> session_;
    StatusMenuServices services_;
    // Declared before the menus that use it, so that it outlives them.
    std::unique_ptr<QStyle> checkMarks_;
    std::unique_ptr<QMenu> menu_;
    QMenu* moreMenu_ = nullptr;
    QAction* heading_ = nullptr;
    QAction* customTimeItem_ = nullptr;
    QAction* stopItem_ = nullptr;
    QAction* stopSeparator_ = nullptr;
    QAction* displaySleepItem_ = nullptr;
    QAction* retryItem_ = nullptr;
    QAction* errorItem_ = nullptr;
    QAction* stopDetailsItem_ = nullptr;
    QAction* recoveryItem_ = nullptr;
    QAction* recoveryHint_ = nullptr;
    QAction* settingsItem_ = nullptr;
    QAction* quitItem_ = nullptr;
    std::map<std::int64_t, QAction*> durationItems_;
    std::unique_ptr<QObject> keyEquivalents_;
};

}  // namespace zavrino
