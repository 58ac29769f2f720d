#include "platform/qt/QtStatusItem.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QResizeEvent>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace zavrino::platform {

namespace {

/// Calls back when the application's palette changes (the desktop switched between light and dark).
class PaletteWatcher final : public QObject {
  public:
    explicit PaletteWatcher(std::function<void()> changed) : changed_(std::move(changed)) {
        QCoreApplication::instance()->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
            changed_();
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> changed_;
};

/// Events of the icon window that Qt docks into an X11 system tray.
///
/// Clicks: Qt reports a click there when the button goes down; a status item acts when it comes up.
/// So the presses (double clicks included) of the left and right buttons are kept from Qt, and each
/// release over the icon is a click. Tooltips: Qt shows the window's tooltip when the window gets a
/// tooltip event; the request runs first, so the text it sets is the one shown. The window is named
/// when it shows (Qt makes a new one when the tray host comes back).
class TrayIconWindowEvents final : public QObject {
  public:
    TrayIconWindowEvents(std::function<void(StatusButton::Event)> clicked, std::function<void()> toolTip)
        : clicked_(std::move(clicked)), toolTip_(std::move(toolTip)) {
        QCoreApplication::instance()->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick &&
            type != QEvent::MouseButtonRelease && type != QEvent::ToolTip && type != QEvent::Show) {
            return QObject::eventFilter(watched, event);
        }
        auto* icon = qobject_cast<QWidget*>(watched);
        if (icon == nullptr || !QtStatusItem::isTrayIconWindow(*icon))
            return QObject::eventFilter(watched, event);
        if (type == QEvent::ToolTip) {
            toolTip_();
            return QObject::eventFilter(watched, event);
        }
        if (type == QEvent::Show) {
            icon->setWindowTitle(QString::fromLatin1(QtStatusItem::kIconWindowTitle));
            return QObject::eventFilter(watched, event);
        }
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const auto kind = QtStatusItem::clickKind(mouse->button());
        if (!kind)
            return QObject::eventFilter(watched, event);
        if (type == QEvent::MouseButtonRelease && icon->rect().contains(mouse->position().toPoint()))
            clicked_(StatusButton::Event{*kind, mouse->modifiers().testFlag(Qt::ControlModifier)});
        return true;
    }

  private:
    std::function<void(StatusButton::Event)> clicked_;
    std::function<void()> toolTip_;
};

/// Keeps an open menu at its icon: each change of its size places it again.
class MenuAnchor final : public QObject {
  public:
    MenuAnchor(QMenu& menu, const QRect& anchor) : menu_(menu), anchor_(anchor) {
        menu_.installEventFilter(this);
    }
    ~MenuAnchor() override { menu_.removeEventFilter(this); }
    MenuAnchor(const MenuAnchor&) = delete;
    MenuAnchor& operator=(const MenuAnchor&) = delete;

    /// Where the menu goes at its size now.
    QPoint position(const QSize& size) const {
        const QScreen* screen = QGuiApplication::screenAt(anchor_.center());
        if (screen == nullptr)
            screen = QGuiApplication::primaryScreen();
        return screen ? QtStatusItem::menuPosition(anchor_, size, screen->availableGeometry())
                      : anchor_.bottomLeft();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &menu_ && event->type() == QEvent::Resize && menu_.isVisible()) {
            const QPoint at = position(static_cast<QResizeEvent*>(event)->size());
            if (menu_.pos() != at)
                menu_.move(at);
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QMenu& menu_;
    QRect anchor_;
};

}  // namespace

bool QtStatusItem::isTrayIconWindow(const QWidget& widget) {
    // The window of Qt's own X11 tray icon (the desktop's StatusNotifier tray, where there is one,
    // has no window in this process: its host reports clicks as it sees fit).
    return widget.objectName() == QLatin1String("QSystemTrayIconSys") ||
           qstrcmp(widget.metaObject()->className(), "QSystemTrayIconSys") == 0;
}

std::optional<StatusButton::Event::Kind> QtStatusItem::clickKind(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton:
            return StatusButton::Event::Kind::leftMouseUp;
        case Qt::RightButton:
            return StatusButton::Event::Kind::rightMouseUp;
        default:
            return std::nullopt;
    }
}

QtStatusItem::QtStatusItem(Logger logger)
    : logger_(std::move(logger)), tray_(std::make_unique<QSystemTrayIcon>()) {
    // A template image takes the colour of the current appearance, also after it changes.
    paletteWatcher_ = std::make_unique<PaletteWatcher>([this] { redraw(); });
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        logger_.notice("The desktop offers no system tray: the status item is not shown");
    // Trays that report activations themselves (a StatusNotifier host over D-Bus) are heard here; on
    // an X11 tray Qt would report the press, so the release is taken from its icon window instead.
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         auto click = clickFor(reason, QGuiApplication::keyboardModifiers());
                         if (click && action_)
                             action_(click);
                     });
    trayIconWindowEvents_ = std::make_unique<TrayIconWindowEvents>(
        [this](StatusButton::Event click) {
            if (action_)
                action_(click);
        },
        [this] {
            if (toolTipRequest_)
                toolTipRequest_();
        });
}

QtStatusItem::~QtStatusItem() = default;

std::optional<StatusButton::Event> QtStatusItem::clickFor(QSystemTrayIcon::ActivationReason reason,
                                                          Qt::KeyboardModifiers modifiers) {
    const bool control = modifiers.testFlag(Qt::ControlModifier);
    switch (reason) {
        case QSystemTrayIcon::Trigger:
        case QSystemTrayIcon::DoubleClick:
            return StatusButton::Event{StatusButton::Event::Kind::leftMouseUp, control};
        case QSystemTrayIcon::Context:
            return StatusButton::Event{StatusButton::Event::Kind::rightMouseUp, control};
        case QSystemTrayIcon::MiddleClick:
        case QSystemTrayIcon::Unknown:
            break;
    }
    return std::nullopt;
}

QIcon QtStatusItem::drawnIcon(const QIcon& image, bool isTemplate, double alpha, const QColor& tint) {
    if (image.isNull())
        return QIcon();
    QIcon drawn;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap source = image.pixmap(QSize(size, size));
        if (source.isNull())
            continue;
        QImage shape = source.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (isTemplate) {
            QPainter painter(&shape);
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(shape.rect(), tint);
        }
        QImage result(shape.size(), QImage::Format_ARGB32_Premultiplied);
        result.fill(Qt::transparent);
        {
            QPainter painter(&result);
            painter.setOpacity(std::clamp(alpha, 0.0, 1.0));
            painter.drawImage(0, 0, shape);
        }
        drawn.addPixmap(QPixmap::fromImage(result));
    }
    return drawn;
}

QPoint QtStatusItem::menuPosition(const QRect& anchor, const QSize& size, const QRect& area) {
    int x = std::min(anchor.left(), area.right() + 1 - size.width());
    int y = anchor.bottom() + 1;
    if (y + size.height() > area.bottom() + 1)
        y = anchor.top() - size.height();
    // A menu larger than the area starts at its left or top edge.
    x = std::max(x, area.left());
    y = std::max(y, area.top());
    return QPoint(x, y);
}

void QtStatusItem::performClick() {
    if (!menu_)
        return;
    const QRect place = tray_->geometry();
    const MenuAnchor anchor(*menu_, place.isValid() ? place : QRect(QCursor::pos(), QSize(1, 1)));
    menu_->exec(anchor.position(menu_->sizeHint()));
}

bool QtStatusItem::announcesToolTip() const {
    const QWidgetList windows = QApplication::topLevelWidgets();
    return std::any_of(windows.begin(), windows.end(),
                       [](const QWidget* window) { return isTrayIconWindow(*window); });
}

void QtStatusItem::setImage(const QIcon& image, bool isTemplate) {
    // The item is refreshed on every change of what it shows; redraw only when the picture changes.
    if (image.cacheKey() == image_.cacheKey() && isTemplate == isTemplate_)
        return;
    image_ = image;
    isTemplate_ = isTemplate;
    redraw();
}

void QtStatusItem::setAlphaValue(double alpha) {
    if (alpha == alpha_)
        return;
    alpha_ = alpha;
    redraw();
}

void QtStatusItem::setToolTip(const std::string& text) {
    tray_->setToolTip(QString::fromStdString(text));
}

void QtStatusItem::redraw() {
    const QColor tint = QGuiApplication::palette().color(QPalette::Active, QPalette::WindowText);
    tray_->setIcon(drawnIcon(image_, isTemplate_, alpha_, tint));
    // Shown with its first image (a tray refuses an item without one) and never hidden again.
    if (!tray_->isVisible() && !image_.isNull())
        tray_->show();
}

}  // namespace zavrino::platform
