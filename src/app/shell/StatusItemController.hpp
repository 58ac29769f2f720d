#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QIcon>

#include "app/engine/AppPreferences.hpp"
#include "app/engine/KeepAwakeController.hpp"
#include "app/shell/CustomTimeDraft.hpp"
#include "app/shell/MenuBarIconImages.hpp"
#include "app/shell/StatusMenuBuilder.hpp"
#include "app/shell/StatusMenuServices.hpp"
#include "platform/qt/StatusItem.hpp"
#include "runtime/Date.hpp"
#include "runtime/Executor.hpp"
#include "runtime/Subscription.hpp"

class QWidget;

namespace zavrino {

class CustomTimeMenuView;

/// What the status-bar item needs besides the preferences and the session controller.
struct StatusItemServices {
    /// The main executor: deferred work (re-arming the observation, opening and fitting the
    /// custom-time window) runs on a later turn of it.
    runtime::Executor& executor;
    /// The wall clock, for the custom-time draft and its view.
    std::function<Date()> now;
    /// The item in the desktop's status area.
    std::shared_ptr<platform::StatusItem> statusItem;
    /// Handed to the status menu; its `activateIgnoringOtherApps` also brings the custom-time window
    /// to the front.
    StatusMenuServices menu;
};

/// The application's item in the status area: it draws the icon in the chosen style from the
/// keep-awake state, keeps the tooltip and the accessibility value in step with the status line, and
/// turns clicks into actions: a plain left click starts or stops a session when the user enabled that,
/// every other click opens the status menu. It owns the menu builder and the custom-time window with
/// its draft, which keeps the user's last entries for the life of the process.
///
/// The item is refreshed inside observation tracking that is re-armed after each change, so every
/// change of what it shows redraws it without a click. The remaining time of a session is recomputed
/// only now and then (its countdown sleeps until the deadline while the menu is closed), so the
/// tooltip brings it up to date itself: right before it shows, where the tray tells; elsewhere once a
/// minute while a session with a deadline runs. Without such a session it arms no timer. Built with `create`;
/// every closure it hands out holds it weakly and does nothing once it is gone. Main thread only.
class StatusItemController : public std::enable_shared_from_this<StatusItemController> {
  public:
    static std::shared_ptr<StatusItemController> create(std::shared_ptr<AppPreferences> preferences,
                                                        std::shared_ptr<KeepAwakeController> session,
                                                        StatusItemServices services);
    ~StatusItemController();
    StatusItemController(const StatusItemController&) = delete;
    StatusItemController& operator=(const StatusItemController&) = delete;

    /// Opens the settings window (bringing the application to the front first). Empty until the
    /// settings window exists; until then the menu's "Settings…" does nothing.
    std::function<void()> openSettings;

    /// A left or right mouse-up on the button: opens the menu, or starts or stops a session.
    void handleClick(const std::optional<platform::StatusButton::Event>& event);
    /// The icon, then the menu.
    void refreshStatusItem();
    /// Image, alpha, tooltip and accessibility value from the session and the preferences.
    void updateIcon();
    /// The remaining time recomputed, then the icon: the tooltip is about to show.
    void refreshToolTip();

    /// Shows the custom-time window, creating it the first time; later calls show the same window.
    void showCustomTime();
    /// Starts the session the draft describes; answers whether one now runs. A refusal leaves its
    /// reason in the draft's `submissionMessage`.
    bool submitCustomTime();
    /// Fits the custom-time window to its content, keeping its top edge and horizontal centre, within
    /// the visible area of its screen.
    void resizeCustomTimeWindow();
    /// Closes the custom-time window; it is kept for the next `showCustomTime`.
    void dismissCustomTime();

    StatusMenuBuilder& menuBuilder() { return *menuBuilder_; }
    CustomTimeDraft& customTimeDraft() { return *customTimeDraft_; }
    /// None until the custom-time window was first shown.
    QWidget* customTimeWindow() const { return customTimeWindow_.get(); }

  private:
    struct Token {};

  public:
    StatusItemController(Token, std::shared_ptr<AppPreferences> preferences,
                         std::shared_ptr<KeepAwakeController> session, StatusItemServices services);

  private:
    /// Wires the button and the menu and draws the item the first time.
    void install();
    /// Refreshes inside observation tracking; the first change re-arms it on a later turn.
    void observeChanges();
    /// Arms the once-a-minute refresh of the remaining time while the tooltip needs it, disarms it
    /// otherwise.
    void scheduleToolTipRefresh();
    void activateIgnoringOtherApps();
    void createCustomTimeWindow();

    std::shared_ptr<AppPreferences> preferences_;
    std::shared_ptr<KeepAwakeController> session_;
    runtime::Executor& executor_;
    std::function<Date()> now_;
    std::shared_ptr<platform::StatusItem> statusItem_;
    StatusMenuServices menuServices_;
    std::unique_ptr<StatusMenuBuilder> menuBuilder_;
    QIcon errorIcon_;
    MenuBarIconImages iconImages_;
    std::unique_ptr<CustomTimeDraft> customTimeDraft_;
    std::unique_ptr<QWidget> customTimeWindow_;
    CustomTimeMenuView* customTimeView_ = nullptr;
    runtime::Subscription tracking_;
    runtime::TimerId toolTipTimer_ = 0;
};

}  // namespace zavrino
