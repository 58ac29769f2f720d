#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <QColor>
#include <QIcon>
#include <QPixmap>

class QAbstractButton;
class QAction;
class QLabel;
class QObject;

namespace zavrino::platform {

/// System symbols by name ("timer", "battery.25percent", "exclamationmark.triangle"…) as Qt icons:
/// the desktop's icon theme when it has a matching icon, else a small drawing of our own. Objects
/// that show a symbol keep its name in the property `kNameProperty`, so that what is shown can be
/// told by name. Main thread only (icons are drawn on demand).
class SymbolImage {
  public:
    /// The property that holds the shown symbol's name as text (absent when none is shown).
    static constexpr const char* kNameProperty = "zavrinoSymbolName";

    /// The icon for `name`; an empty icon for a name we do not know.
    static QIcon icon(std::string_view name);
    /// `name` drawn as a template image in `color`, `size` pixels square; a null pixmap for a name we
    /// do not know.
    static QPixmap pixmap(std::string_view name, int size, const QColor& color);
    /// Shows the symbol `name` on `action`, or no image when none.
    static void apply(QAction& action, const std::optional<std::string>& name);
    /// Shows the symbol `name` as `button`'s icon, in `color` at the button's icon size (drawn at twice
    /// that, so it stays sharp on dense screens), or no icon when none.
    static void apply(QAbstractButton& button, const std::optional<std::string>& name, const QColor& color);
    /// Shows the symbol `name` as `label`'s image, `size` points square in `color`, or nothing when none.
    static void apply(QLabel& label, const std::optional<std::string>& name, int size, const QColor& color);
    /// The name kept on `object` by `apply` (or set by hand), if any.
    static std::optional<std::string> nameOf(const QObject& object);
    /// Whether `name` is a symbol this helper knows.
    static bool isKnown(std::string_view name);
};

}  // namespace zavrino::platform
