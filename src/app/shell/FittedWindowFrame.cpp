#include "app/shell/FittedWindowFrame.hpp"

#include <algorithm>

namespace zavrino {

QRect fittedWindowFrame(const QRect& frame, const QSize& size, const std::optional<QRect>& visibleArea) {
    int x = frame.x() + (frame.width() - size.width()) / 2;
    int y = frame.y();
    if (visibleArea) {
        const QRect& area = *visibleArea;
        // A window wider than the area keeps its left edge on the area's; one taller than the area keeps
        // its bottom edge there, so the buttons at the bottom of its content stay on the screen.
        x = std::max(area.x(), std::min(area.x() + area.width() - size.width(), x));
        y = std::min(area.y() + area.height() - size.height(), std::max(area.y(), y));
    }
    return QRect(QPoint(x, y), size);
}

}  // namespace zavrino
