#pragma once

#include "platform/qt/StatusButton.hpp"

class QMenu;

namespace zavrino::platform {

/// An item of the desktop's status area (the system tray). It shows a menu only while one is attached
/// and a click is performed; it never opens a menu by itself. Main thread only.
class StatusItem {
  public:
    virtual ~StatusItem() = default;

    /// The item's button; null when the item has none (it then shows nothing and reacts to nothing).
    virtual StatusButton* button() = 0;
    /// Attaches `menu` (not owned) for `performClick`; null detaches.
    virtual void setMenu(QMenu* menu) = 0;
    virtual QMenu* menu() const = 0;
    /// Pops the attached menu up at the item and returns once it has closed. Without a menu, nothing.
    virtual void performClick() = 0;
};

}  // namespace zavrino::platform
