#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QColor>
#include <QIcon>
#include <QSystemTrayIcon>

class QWidget;

#include "foundation/Logger.hpp"
#include "platform/qt/StatusItem.hpp"

namespace zavrino::platform {

/// The status item as an icon of the desktop's system tray.
///
/// A left and a right click send the button's action when the button comes up, with the Control key as
/// it was held. On an X11 system tray Qt reports a click when the button goes down, so there the
/// presses on its icon window are held back and the releases over it are the clicks; a tray that
/// reports activations itself (Trigger, the second click of a double click, Context) is taken at its
/// word, with the Control key read from the keyboard state. The item never sets
/// a permanent context menu on the tray: a menu appears only through `performClick`, at the icon's
/// place when the tray tells it, else at the pointer, and stays there while it changes size. A template
/// image is drawn in the text colour of the application's palette and drawn again when the palette
/// changes. Where the desktop has no system tray the item says so in the log once and goes on without
/// being seen. Needs a QApplication; main thread only.
///
/// On an X11 tray the icon window is named `kIconWindowTitle`, so that a person or a script finds it
/// among the program's windows (they all share one window class), and it announces its tooltip: Qt
/// hands the window a tooltip event before it shows the text.
class QtStatusItem final : public StatusItem, private StatusButton {
  public:
    /// The name of the icon window on an X11 tray.
    static constexpr const char* kIconWindowTitle = "Zavrino tray icon";

    explicit QtStatusItem(Logger logger = Logger("com.quillmarsh.zavrino", "StatusItem"));
    ~QtStatusItem() override;
    QtStatusItem(const QtStatusItem&) = delete;
    QtStatusItem& operator=(const QtStatusItem&) = delete;

    StatusButton* button() override { return this; }
    void setMenu(QMenu* menu) override { menu_ = menu; }
    QMenu* menu() const override { return menu_; }
    void performClick() override;

    /// What the tray shows now.
    QIcon shownIcon() const { return tray_->icon(); }

    /// The click a tray activation stands for; none for activations that are neither a left nor a
    /// right click (the middle button, an unknown reason).
    static std::optional<StatusButton::Event> clickFor(QSystemTrayIcon::ActivationReason reason,
                                                       Qt::KeyboardModifiers modifiers);
    /// Whether `widget` is the icon window Qt docks into an X11 system tray.
    static bool isTrayIconWindow(const QWidget& widget);
    /// The click a mouse button makes on the icon; none for buttons other than the left and the right.
    static std::optional<StatusButton::Event::Kind> clickKind(Qt::MouseButton button);
    /// What the tray shows: `image` at `alpha`, a template image filled with `tint` through its own
    /// alpha. Null for a null image.
    static QIcon drawnIcon(const QIcon& image, bool isTemplate, double alpha, const QColor& tint);
    /// Where a menu of `size` goes for the icon at `anchor` within `area` (the free area of its
    /// screen): below the icon with its left edge at the icon's, moved left as far as it must to end
    /// within the area; above the icon when there is no room below. Applied again whenever the open
    /// menu changes size, so it stays against the edge it was placed against.
    static QPoint menuPosition(const QRect& anchor, const QSize& size, const QRect& area);

  private:
    void setImage(const QIcon& image, bool isTemplate) override;
    void setAlphaValue(double alpha) override;
    void setToolTip(const std::string& text) override;
    void setToolTipRequest(std::function<void()> request) override { toolTipRequest_ = std::move(request); }
    bool announcesToolTip() const override;
    void setAccessibilityLabel(const std::string& text) override { accessibilityLabel_ = text; }
    void setAccessibilityValue(const std::string& text) override { accessibilityValue_ = text; }
    void setAction(Action action) override { action_ = std::move(action); }

    void redraw();

    Logger logger_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QMenu* menu_ = nullptr;
    QIcon image_;
    bool isTemplate_ = false;
    double alpha_ = 1.0;
    // The tray protocols carry no accessibility texts of their own; they are kept for completeness.
    std::string accessibilityLabel_;
    std::string accessibilityValue_;
    Action action_;
    std::function<void()> toolTipRequest_;
    std::unique_ptr<QObject> paletteWatcher_;
    std::unique_ptr<QObject> trayIconWindowEvents_;
};

}  // namespace zavrino::platform
