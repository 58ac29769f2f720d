#include "app/shell/FittedWindowFrame.hpp"

#include <algorithm>

namespace zavrino {

QRect fittedWindowFrame(const QRect& frame, const QSize& size, const std::optional<QRect>& visibleArea) {
    int x = frame.x() + (frame.width() - size.width()) / 2;
    int y = frame.y();
    if (visibleArea) {
        const QRect& area = *visibleArea;
        // The far edges first, so that the near ones win when the window does not fit.
        x = std::max(area.x(), std::min(area.x() + area.width() - size.width(), x));
        y = std::max(area.y(), std::min(area.y() + area.height() - size.height(), y));
    }
    return QRect(QPoint(x, y), size);
}

}  // namespace zavrino
