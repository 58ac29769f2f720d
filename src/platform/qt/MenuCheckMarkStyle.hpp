#pragma once

#include <QProxyStyle>
#include <QRect>
#include <QSize>
#include <QStyleOptionMenuItem>

namespace zavrino::platform {

/// Check marks and section titles as a menu bar's menus show them: a checkable item that is checked
/// shows a plain check mark in the menu's check column, one that is not shows nothing there (the desktop
/// styles draw an empty box for it); titles keep their column either way. A section's title
/// (`QMenu::addSection`) is a row of its own, as high as an item and with its title in the items' column,
/// drawn as an item that cannot be chosen (the desktop styles squeeze it against the menu's edge, with a
/// rule after it). Everything else is the application's style. Set it on the menus that want it
/// (`QWidget::setStyle` takes no ownership). Main thread only.
class MenuCheckMarkStyle final : public QProxyStyle {
  public:
    MenuCheckMarkStyle();

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget = nullptr) const override;

    /// Where the check mark of a menu item drawn in `option.rect` goes: the check column at its start.
    static QRect checkColumn(const QStyleOptionMenuItem& option);
};

}  // namespace zavrino::platform
