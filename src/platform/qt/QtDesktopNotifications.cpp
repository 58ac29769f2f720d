/*
 * Turns each request into one Notify call carrying the stored application name, and queues it on
 * the session bus.
 */
#include "platform/qt/QtDesktopNotifications.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <utility>

namespace zavrino::platform {

QtDesktopNotifications::QtDesktopNotifications(std::string applicationName)
    : applicationName_(std::move(applicationName)) {}

void QtDesktopNotifications::show(const NotificationRequest& request) const {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // The argument types streamed in below form the D-Bus signature susssasa{sv}i, so the 0 must
    // stay unsigned and the empty list and map must still be passed. Replaces id 0 makes each call
    // a new notification.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // app name, replaces id, icon, summary, body, actions, hints, expiry (-1: the service decides)
    call << QString::fromStdString(applicationName_) << 0u << QString()
         << QString::fromStdString(request.title) << QString::fromStdString(request.body) << QStringList()
         << QVariantMap() << -1;
    // Returns without waiting for a reply, so the event loop is not held up; the id the service
    // assigns is not kept.
    bus.send(call);
}

}  // namespace zavrino::platform
