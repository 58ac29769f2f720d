/*
 * Hands a web address to the desktop's URL handler after a strict parse; a malformed one returns
 * false before reaching it.
 */
#include "platform/qt/QtUrlOpener.hpp"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace zavrino::platform {

bool QtUrlOpener::open(const std::string& url) {
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    if (!address.isValid())
        return false;
    return QDesktopServices::openUrl(address);
}

}  // namespace zavrino::platform
