#pragma once

#include <functional>

#include <QPixmap>
#include <QString>

namespace zavrino::platform {

/// Images kept in the toolkit's pixmap cache under a key of what they show. An image shown again is
/// then the same pixmap, and the icon engines' caches of scaled copies (keyed by the pixmap) find
/// their entry again instead of gaining one for every window that ever showed it: a window built
/// anew with fresh icons would otherwise leave its scaled images behind after it is gone.
/// Main thread only.
class CachedPixmap {
  public:
    /// The image under `key`, made with `make` and kept when the cache has none.
    static QPixmap of(const QString& key, const std::function<QPixmap()>& make);
};

}  // namespace zavrino::platform
