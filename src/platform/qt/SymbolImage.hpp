#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <QIcon>

class QAction;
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
    /// Shows the symbol `name` on `action`, or no image when none.
    static void apply(QAction& action, const std::optional<std::string>& name);
    /// The name kept on `object` by `apply` (or set by hand), if any.
    static std::optional<std::string> nameOf(const QObject& object);
    /// Whether `name` is a symbol this helper knows.
    static bool isKnown(std::string_view name);
};

}  // namespace zavrino::platform
