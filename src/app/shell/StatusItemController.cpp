#include "app/shell/StatusItemController.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QString>
#include <QWidget>

#include <string>
#include <utility>

#include "app/engine/StopReason.hpp"
#include "app/shell/CustomTimeMenuView.hpp"
#include "app/shell/FittedWindowFrame.hpp"
#include "foundation/Localized.hpp"
#include "platform/qt/SymbolImage.hpp"
#include "runtime/ObservationTracking.hpp"

namespace zavrino {

namespace {

// Fixed product texts, never translated.
constexpr const char* kAccessibilityLabel = "Zavrino";
constexpr const char* kToolTipPrefix = "Zavrino · ";
// How often the remaining time in the tooltip is brought up to date where the tray does not say when
// it shows the tooltip.
constexpr double kToolTipRefreshSeconds = 60;

}  // namespace

std::shared_ptr<StatusItemController> StatusItemController::create(
    std::shared_ptr<AppPreferences> preferences, std::shared_ptr<KeepAwakeController> session,
    StatusItemServices services) {
    auto controller = std::make_shared<StatusItemController>(Token{}, std::move(preferences),
                                                             std::move(session), std::move(services));
    controller->install();
    return controller;
}

StatusItemController::StatusItemController(Token, std::shared_ptr<AppPreferences> preferences,
                                           std::shared_ptr<KeepAwakeController> session,
                                           StatusItemServices services)
    : preferences_(std::move(preferences)),
      session_(std::move(session)),
      executor_(services.executor),
      now_(std::move(services.now)),
      statusItem_(std::move(services.statusItem)),
      menuServices_(services.menu),
      errorIcon_(platform::SymbolImage::icon("exclamationmark.triangle")),
      customTimeDraft_(std::make_unique<CustomTimeDraft>(executor_, now_())) {
    menuBuilder_ = std::make_unique<StatusMenuBuilder>(preferences_, session_, std::move(services.menu));
}

StatusItemController::~StatusItemController() {
    if (toolTipTimer_ != 0)
        executor_.cancel(toolTipTimer_);
    if (auto* button = statusItem_->button())
        button->setAction(nullptr);
    // The menu is attached only while a click shows it; never leave the item pointing at a dead menu.
    if (statusItem_->menu() == &menuBuilder_->menu())
        statusItem_->setMenu(nullptr);
}

void StatusItemController::install() {
    platform::StatusButton* button = statusItem_->button();
    if (!button)
        return;
    std::weak_ptr<StatusItemController> weak = weak_from_this();
    button->setAction([weak](const std::optional<platform::StatusButton::Event>& event) {
        if (auto self = weak.lock())
            self->handleClick(event);
    });
    button->setAccessibilityLabel(kAccessibilityLabel);
    button->setToolTipRequest([weak] {
        if (auto self = weak.lock())
            self->refreshToolTip();
    });

    menuBuilder_->onOpenSettings = [weak] {
        if (auto self = weak.lock(); self && self->openSettings)
            self->openSettings();
    };
    // The window opens on a later turn, once the menu has finished closing.
    menuBuilder_->onOpenCustomTime = [weak, &executor = executor_] {
        executor.post([weak] {
            if (auto self = weak.lock())
                self->showCustomTime();
        });
    };

    observeChanges();
}

void StatusItemController::observeChanges() {
    std::weak_ptr<StatusItemController> weak = weak_from_this();
    // The change handler may run while the observed value is still being changed: the refresh and
    // the new arming wait for a turn of their own.
    tracking_ = runtime::withObservationTracking([this] { refreshStatusItem(); },
                                                 [weak, &executor = executor_] {
                                                     executor.post([weak] {
                                                         if (auto self = weak.lock())
                                                             self->observeChanges();
                                                     });
                                                 });
}

void StatusItemController::refreshStatusItem() {
    updateIcon();
    menuBuilder_->updateMenu();
    scheduleToolTipRefresh();
}

void StatusItemController::refreshToolTip() {
    session_->updateRemainingTime();
    updateIcon();
}

void StatusItemController::scheduleToolTipRefresh() {
    const platform::StatusButton* button = statusItem_->button();
    const std::optional<KeepAwakeSession>& running = session_->session();
    // A session until a date follows the wall clock and recomputes its remaining time every second.
    const bool needed = button != nullptr && !button->announcesToolTip() && running && running->deadline &&
                        !running->endDate && session_->phase() == AwakePhase::active;
    if (!needed) {
        if (toolTipTimer_ != 0)
            executor_.cancel(std::exchange(toolTipTimer_, 0));
        return;
    }
    if (toolTipTimer_ != 0)
        return;
    std::weak_ptr<StatusItemController> weak = weak_from_this();
    toolTipTimer_ = executor_.schedule(executor_.continuousNow() + kToolTipRefreshSeconds, [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        self->toolTipTimer_ = 0;
        // The new remaining time redraws the item through the observation.
        self->session_->updateRemainingTime();
        self->scheduleToolTipRefresh();
    });
}

void StatusItemController::updateIcon() {
    platform::StatusButton* button = statusItem_->button();
    if (!button)
        return;
    const AwakePhase phase = session_->phase();
    const bool active = phase == AwakePhase::active;
    if (phase == AwakePhase::failed)
        button->setImage(errorIcon_, true);
    else
        button->setImage(iconImages_.image(preferences_->menuBarIconStyle().iconResource(active)), true);
    button->setAlphaValue(!active && preferences_->dimIconWhenInactive() ? 0.5 : 1.0);

    const std::optional<SessionStopNotice>& notice = session_->stopNotice();
    const std::string text = notice ? notice->noticeShortTitle() : session_->statusTitle();
    button->setToolTip(kToolTipPrefix + text);
    button->setAccessibilityValue(text);
}

void StatusItemController::handleClick(const std::optional<platform::StatusButton::Event>& event) {
    bool opensMenu = !preferences_->activateOnLeftClick();
    if (event)
        opensMenu =
            opensMenu || event->kind == platform::StatusButton::Event::Kind::rightMouseUp || event->control;
    if (!opensMenu) {
        if (session_->canDeactivate())
            session_->stop(StopReason::user);
        else
            session_->start(preferences_->defaultDuration());
        return;
    }

    // The menu may run a nested event loop; keep ourselves alive until it has closed.
    auto self = shared_from_this();
    menuBuilder_->updateMenu();
    statusItem_->setMenu(&menuBuilder_->menu());
    statusItem_->performClick();
    // Detached again, so that the next plain left click reaches us once more.
    statusItem_->setMenu(nullptr);
}

void StatusItemController::activateIgnoringOtherApps() {
    if (menuServices_.activateIgnoringOtherApps)
        menuServices_.activateIgnoringOtherApps();
}

void StatusItemController::showCustomTime() {
    customTimeDraft_->setReplacesSession(session_->session().has_value());
    customTimeDraft_->setSubmissionMessage(std::nullopt);
    if (!customTimeWindow_)
        createCustomTimeWindow();
    activateIgnoringOtherApps();
    customTimeWindow_->show();
    customTimeWindow_->raise();
    customTimeWindow_->activateWindow();
}

void StatusItemController::createCustomTimeWindow() {
    std::weak_ptr<StatusItemController> weak = weak_from_this();
    auto submit = [weak] {
        auto self = weak.lock();
        return self ? self->submitCustomTime() : false;
    };
    // The view asks while its layout changes: the window is fitted on a later turn, to the new layout.
    auto resize = [weak, &executor = executor_] {
        executor.post([weak] {
            if (auto self = weak.lock())
                self->resizeCustomTimeWindow();
        });
    };
    auto dismiss = [weak] {
        if (auto self = weak.lock())
            self->dismissCustomTime();
    };

    // Titled and closable only: it can be neither minimized nor resized by the user. Closing only
    // hides it, so that the same window comes back.
    auto window = std::make_unique<QWidget>(
        nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window->setObjectName(QStringLiteral("customTimeWindow"));
    window->setWindowTitle(QString::fromStdString(localized("Custom Time…")));
    customTimeView_ = new CustomTimeMenuView(*customTimeDraft_, executor_, now_, std::move(submit),
                                             std::move(resize), std::move(dismiss), window.get());
    const QSize size = customTimeView_->sizeHint();
    customTimeView_->setGeometry(QRect(QPoint(0, 0), size));
    window->setFixedSize(size);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect centred(QPoint(0, 0), window->frameGeometry().size());
        centred.moveCenter(screen->availableGeometry().center());
        window->move(centred.topLeft());
    }
    customTimeWindow_ = std::move(window);
}

bool StatusItemController::submitCustomTime() {
    const CustomTimeDraft& draft = *customTimeDraft_;
    const bool started = draft.mode() == CustomTimeDraft::Mode::endTime
                             ? session_->startUntil(draft.endTime())
                             : session_->startCountdown(static_cast<double>(draft.countdownSeconds()));
    if (started)
        return true;

    std::string message;
    if (const auto& problem = session_->problem())
        message = *problem;
    else if (const auto& notice = session_->stopNotice())
        message = notice->noticeMessage();
    else
        message = localized("Choose a future date and time.");
    customTimeDraft_->setSubmissionMessage(std::move(message));
    return false;
}

void StatusItemController::resizeCustomTimeWindow() {
    if (!customTimeWindow_ || !customTimeView_)
        return;
    QWidget& window = *customTimeWindow_;
    const QRect frame = window.frameGeometry();
    const QSize content = customTimeView_->sizeHint();
    // The frame around the content (title bar and borders) stays as it is.
    const QSize frameSize = content + (frame.size() - window.size());
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    std::optional<QRect> visibleArea;
    if (screen)
        visibleArea = screen->availableGeometry();
    const QRect fitted = fittedWindowFrame(frame, frameSize, visibleArea);

    customTimeView_->setGeometry(QRect(QPoint(0, 0), content));
    window.setFixedSize(content);
    window.move(fitted.topLeft());
    window.repaint();
}

void StatusItemController::dismissCustomTime() {
    if (customTimeWindow_)
        customTimeWindow_->close();
}

}  // namespace zavrino
