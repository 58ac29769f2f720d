#include "app/shell/MenuBarIconImages.hpp"

#include <QFile>
#include <QString>

// The resources live in a static library: registering them by name keeps the linker from dropping them.
static void registerMenuBarIcons() {
    Q_INIT_RESOURCE(MenuBarIcons);
}

namespace zavrino {

MenuBarIconImages::MenuBarIconImages() {
    registerMenuBarIcons();
}

QIcon MenuBarIconImages::image(std::string_view name) {
    auto found = images_.find(name);
    if (found != images_.end())
        return found->second;
    const QString path = QStringLiteral(":/icons/%1.svg").arg(QString::fromUtf8(name.data(), name.size()));
    QIcon icon = QFile::exists(path) ? QIcon(path) : QIcon();
    images_.emplace(std::string(name), icon);
    return icon;
}

}  // namespace zavrino
