/*
 * Returns the pixmap cached under a key, or makes and inserts it, returning it even if the cache
 * refuses it.
 */
#include "platform/qt/CachedPixmap.hpp"

#include <QPixmapCache>

namespace zavrino::platform {

QPixmap CachedPixmap::of(const QString& key, const std::function<QPixmap()>& make) {
    QPixmap image;
    if (QPixmapCache::find(key, &image))
        return image;
    image = make();
    QPixmapCache::insert(key, image);
    return image;
}

}  // namespace zavrino::platform
