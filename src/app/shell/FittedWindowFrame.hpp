#pragma once

#include <optional>

#include <QRect>
#include <QSize>

namespace zavrino {

/// Where a window whose frame is `frame` goes when its frame becomes `size` (all in Qt's screen
/// coordinates, y growing downwards): it keeps its horizontal centre and its top edge, and is then
/// moved into `visibleArea` (the screen without panels and docks) as far as it fits. A window wider or
/// taller than the area keeps its left or bottom edge on the area's.
/// Without a visible area the position is not changed beyond keeping centre and top edge.
QRect fittedWindowFrame(const QRect& frame, const QSize& size, const std::optional<QRect>& visibleArea);

}  // namespace zavrino
