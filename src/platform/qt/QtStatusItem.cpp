#include "platform/qt/QtStatusItem.hpp"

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

/// Clicks on the icon window that Qt docks into an X11 system tray. Qt reports a click there when the
/// button goes down; a status item acts when it comes up. So the presses (double clicks included) of
/// the left and right buttons are kept from Qt, and each release over the icon is a click.
class TrayIconClicks final : public QObject {
  public:
    explicit TrayIconClicks(std::function<void(StatusButton::Event)> clicked) : clicked_(std::move(clicked)) {
        QCoreApplication::instance()->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick &&
            type != QEvent::MouseButtonRelease) {
            return QObject::eventFilter(watched, event);
        }
        auto* icon = qobject_cast<QWidget*>(watched);
        if (icon == nullptr || !QtStatusItem::isTrayIconWindow(*icon))
            return QObject::eventFilter(watched, event);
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
    trayIconClicks_ = std::make_unique<TrayIconClicks>([this](StatusButton::Event click) {
        if (action_)
            action_(click);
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

void QtStatusItem::performClick() {
    if (!menu_)
        return;
    const QRect place = tray_->geometry();
    const QPoint at = place.isValid() ? place.bottomLeft() : QCursor::pos();
    menu_->exec(at);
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
