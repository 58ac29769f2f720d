#pragma once

#include <QProxyStyle>
#include <QRect>
#include <QStyleOptionMenuItem>

namespace zavrino::platform {

/// Check marks as a menu bar's menus show them: a checkable item that is checked shows a plain check
/// mark in the menu's check column, one that is not shows nothing there (the desktop styles draw an
/// empty box for it); titles keep their column either way. Everything else is the application's style.
/// Set it on the menus that want it (`QWidget::setStyle` takes no ownership). Main thread only.
class MenuCheckMarkStyle final : public QProxyStyle {
  public:
    MenuCheckMarkStyle();

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;

    /// Where the check mark of a menu item drawn in `option.rect` goes: the check column at its start.
    static QRect checkColumn(const QStyleOptionMenuItem& option);
};

}  // namespace zavrino::platform
