/*
 * Builds the status menu once and then redraws its items in place from the session controller and
 * the preferences. The item handlers that change the session or a preference call the model first
 * and then updateMenu(), so what the menu shows comes from the model and not from the click.
 * Showing the top-level menu refreshes it, tells the controller it is visible and refreshes it
 * again; hiding it undoes the visibility. An event filter on both menus handles the shortcuts
 * while they are open. build() has to run before anything else here, because the other methods use
 * the item pointers it fills in.
 */
#include "app/shell/StatusMenuBuilder.hpp"

#include <QAction>
#include <QEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QVariant>

#include <utility>
#include <vector>

#include "app/engine/StopReason.hpp"
#include "app/shell/SupportAddress.hpp"
#include "foundation/Localized.hpp"
#include "platform/qt/MenuCheckMarkStyle.hpp"
#include "platform/qt/SymbolImage.hpp"

namespace zavrino {

namespace {

/// Runs the key equivalents of chosen items while a menu is open: an open menu takes every key
/// press for its own navigation, so the application's shortcuts never see them.
class MenuKeyEquivalents final : public QObject {
  public:
    explicit MenuKeyEquivalents(QMenu& topLevel) : topLevel_(topLevel) {}

    void add(QAction* action) { actions_.push_back(action); }

    // Returning true consumes the key, so the menu does not also use it for navigation; a key that
    // matches nothing goes on to the menu. With the submenu open, Ctrl+Q arrives with the submenu
    // as the watched object: the submenu closes, then the top-level menu, then the quit item is
    // triggered.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        const auto* key = static_cast<QKeyEvent*>(event);
        // The combination carries the modifiers as well as the key, so Ctrl+Q equals the shortcut
        // made from Qt::CTRL | Qt::Key_Q, while a plain Q does not and is left to the menu.
        const QKeySequence pressed(key->keyCombination());
        for (QAction* action : actions_) {
            // A disabled item does not swallow its key: the loop moves on and the menu gets the
            // press.
            if (action->shortcut().isEmpty() || action->shortcut() != pressed || !action->isEnabled())
                continue;
            // The menus close before the item acts, as after a click.
            if (auto* menu = qobject_cast<QMenu*>(watched))
                menu->close();
            // For a key that came through the submenu this closes its parent too; for one that
            // came to the top-level menu it merely repeats the close above.
            topLevel_.close();
            action->trigger();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QMenu& topLevel_;
    std::vector<QAction*> actions_;
};

// "Support & Feedback" becomes "Support && Feedback", which Qt draws with one ampersand; a single
// one would be dropped and the next character taken as the mnemonic.
QString escapedTitle(const std::string& title) {
    QString text = QString::fromStdString(title);
    text.replace(QLatin1Char('&'), QLatin1String("&&"));
    return text;
}

}  // namespace

StatusMenuBuilder::StatusMenuBuilder(std::shared_ptr<AppPreferences> preferences,
                                     std::shared_ptr<KeepAwakeController> session,
                                     StatusMenuServices services)
    : preferences_(std::move(preferences)), session_(std::move(session)), services_(std::move(services)) {
    build();
    updateMenu();
}

StatusMenuBuilder::~StatusMenuBuilder() {
    // A menu destroyed while shown still reports that it hides; nothing of ours may hear it then.
    QObject::disconnect(menu_.get(), nullptr, nullptr, nullptr);
    // The submenu is a child of menu_ and is deleted with it, so its own signals, which also
    // capture this object, have to be cut while it still exists.
    QObject::disconnect(moreMenu_, nullptr, nullptr, nullptr);
    // keyEquivalents_ is declared after menu_ and is therefore destroyed first. The filter holds
    // plain pointers to the menu and its items, so that order must stay.
    menu_->removeEventFilter(keyEquivalents_.get());
    moreMenu_->removeEventFilter(keyEquivalents_.get());
}

std::string StatusMenuBuilder::symbolName(const SessionStopNotice& notice) {
    switch (notice.kind()) {
        case SessionStopNotice::Kind::lowBattery:
            return "battery.25percent";
        case SessionStopNotice::Kind::timerEnded:
            return "timer";
        case SessionStopNotice::Kind::switchedToBattery:
            return "battery.100percent";
        case SessionStopNotice::Kind::thermalPressure:
            break;
    }
    return "thermometer.medium";
}

void StatusMenuBuilder::setTitle(QAction& action, const std::string& title) {
    QString text = escapedTitle(title);
    // The action stores the escaped text, so the comparison uses the escaped form; the raw
    // "Support & Feedback" would look different even when nothing had changed.
    if (action.text() != text)
        action.setText(text);
}

// The menu owns the new action as its parent, so the returned pointer is valid as long as the menu
// lives. An empty handler leaves the action unconnected, as for the heading and the recovery hint.
QAction* StatusMenuBuilder::addAction(QMenu& menu, const char* objectName, const std::string& title,
                                      std::function<void()> handler) {
    auto* action = new QAction(&menu);
    action->setObjectName(QString::fromLatin1(objectName));
    setTitle(*action, title);
    if (handler)
        QObject::connect(action, &QAction::triggered, &menu, [handler = std::move(handler)] { handler(); });
    menu.addAction(action);
    return action;
}

// Items appear in the order they are added here. Conditional items are created too, and
// updateMenu() hides those that do not apply, so their pointers can be used without null checks.
void StatusMenuBuilder::build() {
    checkMarks_ = std::make_unique<platform::MenuCheckMarkStyle>();
    menu_ = std::make_unique<QMenu>();
    menu_->setObjectName(QStringLiteral("statusMenu"));
    // QWidget::setStyle does not take ownership, so checkMarks_ must stay alive for as long as
    // either menu uses it.
    menu_->setStyle(checkMarks_.get());

    stopItem_ = addAction(*menu_, "stopItem", localized("Deactivate"), [this] { stop(); });
    // This separator is kept in a member, unlike the others, because it has to disappear together
    // with the Deactivate item.
    stopSeparator_ = menu_->addSeparator();
    stopSeparator_->setObjectName(QStringLiteral("stopSeparator"));
    heading_ = addAction(*menu_, "heading", std::string(), nullptr);
    heading_->setEnabled(false);
    recoveryHint_ = addAction(*menu_, "recoveryHint", std::string(), nullptr);
    recoveryHint_->setEnabled(false);
    recoveryItem_ = addAction(*menu_, "recoveryItem", localized("Resume Indefinite Session"),
                              [this] { resumeSession(); });
    stopDetailsItem_ =
        addAction(*menu_, "stopDetailsItem", localized("Stop Details…"), [this] { showStopDetails(); });
    retryItem_ = addAction(*menu_, "retryItem", localized("Try Again"), [this] { retry(); });
    errorItem_ = addAction(*menu_, "errorItem", localized("Error Details…"), [this] { showError(); });
    menu_->addSeparator();

    for (AwakeDuration duration : AwakeDuration::allCases()) {
        const std::string name = "durationItem" + std::to_string(duration.rawValue());
        // No handler is passed because the slot needs the action itself, which exists only once
        // addAction() has returned; it is connected below.
        QAction* item = addAction(*menu_, name.c_str(), duration.durationTitle(), nullptr);
        // The seconds are stored twice: here for selectDuration() to read back from the clicked
        // item, and as the map key that updateMenu() compares with the running session.
        item->setData(QVariant::fromValue<qlonglong>(duration.rawValue()));
        item->setCheckable(true);
        QObject::connect(item, &QAction::triggered, menu_.get(), [this, item] { selectDuration(*item); });
        durationItems_.emplace(duration.rawValue(), item);
    }
    customTimeItem_ =
        addAction(*menu_, "customTimeItem", localized("Custom Time…"), [this] { openCustomTime(); });
    customTimeItem_->setCheckable(true);
    menu_->addSeparator();

    // The item that opens the submenu is titled "More…" (Qt gives the submenu that item's text as its
    // own title); the submenu's window is titled "More".
    moreMenu_ = new QMenu(menu_.get());
    moreMenu_->setObjectName(QStringLiteral("moreMenu"));
    moreMenu_->setWindowTitle(QString::fromStdString(localized("More")));
    moreMenu_->setStyle(checkMarks_.get());
    // Qt menus do not show the tooltips of their actions unless this is switched on; the display
    // sleep item's explanation depends on it.
    moreMenu_->setToolTipsVisible(true);
    // This title does not pass through setTitle(), so it is escaped by hand.
    moreMenu_->addSection(escapedTitle(localized("Quick Settings")))
        ->setObjectName(QStringLiteral("quickSettings"));
    displaySleepItem_ = addAction(*moreMenu_, "displaySleepItem", localized("Allow Display to Sleep"),
                                  [this] { toggleDisplaySleep(); });
    displaySleepItem_->setCheckable(true);
    displaySleepItem_->setToolTip(
        QString::fromStdString(localized("Keep the system awake while allowing the display to sleep.")));
    moreMenu_->addSeparator();
    settingsItem_ = addAction(*moreMenu_, "settingsItem", localized("Settings…"), [this] { showSettings(); });
    settingsItem_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    addAction(*moreMenu_, "aboutItem", localized("About Zavrino"), [this] { showAbout(); });
    addAction(*moreMenu_, "supportItem", localized("Support & Feedback"), [this] { openSupport(); });
    moreMenu_->addSeparator();
    quitItem_ = addAction(*moreMenu_, "quitItem", localized("Quit Zavrino"), [this] { quit(); });
    quitItem_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    // Qt opens the submenu through setMenu(), so this action is made directly and has no handler.
    auto* moreItem = new QAction(menu_.get());
    moreItem->setObjectName(QStringLiteral("moreItem"));
    setTitle(*moreItem, localized("More…"));
    moreItem->setMenu(moreMenu_);
    menu_->addAction(moreItem);

    QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] {
        menuNeedsUpdate(*menu_);
        menuWillOpen(*menu_);
    });
    QObject::connect(menu_.get(), &QMenu::aboutToHide, menu_.get(), [this] { menuDidClose(*menu_); });
    // The submenu is only refreshed: its opening and closing do not change what the controller is
    // told about visibility.
    QObject::connect(moreMenu_, &QMenu::aboutToShow, moreMenu_, [this] { menuNeedsUpdate(*moreMenu_); });

    // The filter is made last because it needs the finished items. It goes on both menus, since a
    // filter on one does not see key presses sent to the other; installing it does not transfer
    // ownership, which keyEquivalents_ keeps.
    auto keys = std::make_unique<MenuKeyEquivalents>(*menu_);
    keys->add(settingsItem_);
    keys->add(quitItem_);
    menu_->installEventFilter(keys.get());
    moreMenu_->installEventFilter(keys.get());
    keyEquivalents_ = std::move(keys);
}

// Items are not added or removed here, so this may run while the menu is open.
void StatusMenuBuilder::updateMenu() {
    const KeepAwakeController& session = *session_;
    const bool offersRecovery = session.offersIndefiniteRecovery();
    recoveryItem_->setVisible(offersRecovery);

    // An interrupted session that can be resumed takes precedence over the controller's recovery
    // message. With neither, the hint stays empty and its item is hidden.
    std::string hint;
    if (offersRecovery)
        hint = localized("Your previous keep-awake session was interrupted.");
    else if (const auto& message = session.recoveryMessage())
        hint = *message;
    setTitle(*recoveryHint_, hint);
    recoveryHint_->setVisible(!hint.empty());

    // A stop notice replaces the status title in the heading and brings its symbol with it. The
    // same optional decides whether the stop details can be opened.
    const std::optional<SessionStopNotice> notice = session.stopNotice();
    setTitle(*heading_, notice ? notice->noticeShortTitle() : session.statusTitle());
    platform::SymbolImage::apply(*heading_,
                                 notice ? std::optional<std::string>(symbolName(*notice)) : std::nullopt);

    stopDetailsItem_->setVisible(notice.has_value());

    const bool canDeactivate = session.canDeactivate();
    stopItem_->setVisible(canDeactivate);
    // Visibility and enablement are separate: during a quit the item can stay visible but greyed
    // out, if the session still counts as one that can be deactivated.
    stopItem_->setEnabled(!session.isQuitting());
    stopSeparator_->setVisible(canDeactivate);

    retryItem_->setVisible(session.canRetry());
    errorItem_->setVisible(session.problem().has_value() || session.lidProblem().has_value());

    // New sessions are blocked while quitting or while the last cleanup is unconfirmed. The
    // display sleep item follows the same condition.
    const bool startsAllowed = !session.isQuitting() && !session.cleanupUnconfirmed();
    const std::optional<KeepAwakeSession>& running = session.session();
    for (auto& [seconds, item] : durationItems_) {
        // A session with a duration of 3600 checks the item keyed 3600 and clears the others;
        // without a session, all of them are cleared.
        item->setChecked(running && running->duration && running->duration->rawValue() == seconds);
        item->setEnabled(startsAllowed);
    }
    // A running session that has no preset duration counts as a custom time.
    customTimeItem_->setChecked(running && !running->duration);
    customTimeItem_->setEnabled(startsAllowed);

    displaySleepItem_->setChecked(preferences_->allowDisplaySleep());
    displaySleepItem_->setEnabled(startsAllowed);
}

void StatusMenuBuilder::menuNeedsUpdate(QMenu&) {
    updateMenu();
}

void StatusMenuBuilder::menuWillOpen(QMenu& menu) {
    if (&menu != menu_.get())
        return;
    // The visibility is set before the ticker is scheduled, since the tick rate depends on whether
    // the menu is open. The items are redrawn last, so that they show the remaining time just
    // recalculated.
    session_->setMenuIsVisible(true);
    session_->updateRemainingTime();
    session_->scheduleTicker();
    updateMenu();
}

// The items are not redrawn here, because the next opening updates them before they are seen.
void StatusMenuBuilder::menuDidClose(QMenu& menu) {
    if (&menu != menu_.get())
        return;
    session_->setMenuIsVisible(false);
    session_->updateRemainingTime();
    session_->scheduleTicker();
}

void StatusMenuBuilder::stop() {
    session_->stop(StopReason::user);
    updateMenu();
}

void StatusMenuBuilder::selectDuration(const QAction& sender) {
    bool isNumber = false;
    const qlonglong tag = sender.data().toLongLong(&isNumber);
    // A missing or non-numeric tag leaves the optional empty, so no session starts, but the menu
    // is still redrawn.
    if (const auto duration = isNumber ? AwakeDuration::fromRawValue(tag) : std::nullopt)
        session_->start(*duration);
    // Qt has flipped the clicked item's check mark; the session decides it.
    updateMenu();
}

void StatusMenuBuilder::resumeSession() {
    // The offer is checked again because it may have lapsed since the menu was last updated.
    if (session_->offersIndefiniteRecovery())
        session_->start(AwakeDuration::indefinitely);
    updateMenu();
}

void StatusMenuBuilder::retry() {
    if (session_->canRetry() && session_->retryDuration()) {
        // An end date wins over custom seconds, and both win over the preset duration. The
        // condition above also guarantees that the last branch has a duration to dereference.
        if (const auto endDate = session_->retryEndDate())
            session_->startUntil(*endDate);
        else if (const auto seconds = session_->retryCustomSeconds())
            session_->startCountdown(*seconds);
        else
            session_->start(*session_->retryDuration());
    }
    updateMenu();
}

void StatusMenuBuilder::openCustomTime() {
    // Choosing the item has flipped its check mark although no custom session has started, so the
    // mark is restored before the window opens, and also when no callback is set.
    updateMenu();
    if (onOpenCustomTime)
        onOpenCustomTime();
}

void StatusMenuBuilder::toggleDisplaySleep() {
    preferences_->setAllowDisplaySleep(!preferences_->allowDisplaySleep());
    updateMenu();
}

void StatusMenuBuilder::showSettings() {
    if (onOpenSettings)
        onOpenSettings();
}

void StatusMenuBuilder::activate() {
    if (services_.activateIgnoringOtherApps)
        services_.activateIgnoringOtherApps();
}

void StatusMenuBuilder::showStopDetails() {
    // The notice is copied and tested again, since it may have been cleared after the item was
    // shown. Returning before activate() avoids bringing the application forward with nothing to
    // show.
    const std::optional<SessionStopNotice> notice = session_->stopNotice();
    if (!notice || !services_.alerts)
        return;
    platform::Alert alert;
    alert.message = localized("Zavrino deactivated");
    alert.informativeText = notice->noticeMessage() + "\n\n" + notice->noticeHint();
    alert.symbolName = symbolName(*notice);
    activate();
    services_.alerts->runModal(alert);
}

void StatusMenuBuilder::showError() {
    // One alert shows one problem: the lid problem appears only when the session has no problem of
    // its own.
    std::optional<std::string> text = session_->problem();
    if (!text)
        text = session_->lidProblem();
    if (!text || !services_.alerts)
        return;
    platform::Alert alert;
    alert.message = localized("Zavrino couldn't keep this Mac awake");
    alert.informativeText = *text;
    activate();
    services_.alerts->runModal(alert);
}

void StatusMenuBuilder::showAbout() {
    if (!services_.aboutPanel)
        return;
    activate();
    // The name is the product's own and is never translated.
    services_.aboutPanel->show(platform::AboutPanelOptions{"Zavrino"});
}

void StatusMenuBuilder::openSupport() {
    if (!services_.urlOpener)
        return;
    // Without a localization source the list is empty, and SupportAddress decides what that means;
    // if it gives no address, nothing is opened.
    const std::vector<std::string> localizations =
        services_.preferredLocalizations ? services_.preferredLocalizations() : std::vector<std::string>();
    if (const auto address = SupportAddress::url(localizations))
        services_.urlOpener->open(*address);
}

void StatusMenuBuilder::quit() {
    if (services_.terminate)
        services_.terminate();
}

}  // namespace zavrino
