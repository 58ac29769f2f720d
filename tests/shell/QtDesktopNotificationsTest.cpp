/*
 * Sends a notification through QtDesktopNotifications over a real but private D-Bus session and
 * checks what arrives at the other end. The test registers its own object under the standard
 * notification name, points the session address at the private bus and then pumps events until the
 * call comes in. Without a dbus-daemon it is skipped.
 */
#include "platform/qt/QtDesktopNotifications.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QVariantMap>

#include "PrivateSessionBus.hpp"

namespace zavrino::platform {
namespace {

/// The desktop's notification service, as far as the adapter talks to it.
class FakeNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public:
    QStringList received;

  public slots:
    // D-Bus finds this slot by its name and argument types, so the unused parameters must stay.
    // The returned number is the notification's id.
    uint Notify(const QString& appName, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int) {
        received << appName + " | " + summary + " | " + body;
        return 1;
    }
};

TEST(QtDesktopNotificationsTest, ShowsTheNotificationThroughTheSessionBus) {
    testing::PrivateSessionBus bus;
    if (bus.address().isEmpty())
        GTEST_SKIP() << "no dbus-daemon on this machine";
    const QString address = bus.address();
    // Must be set before the adapter first opens the session bus, as the address is read on
    // connecting.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());

    FakeNotificationService service;
    // A named connection keeps the service apart from the adapter's own connection.
    QDBusConnection serviceSide =
        QDBusConnection::connectToBus(address, QStringLiteral("fake-notifications"));
    ASSERT_TRUE(serviceSide.isConnected());
    ASSERT_TRUE(serviceSide.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                           QDBusConnection::ExportAllSlots));
    // The object is registered before the name, so a caller that finds the name also finds the
    // object.
    ASSERT_TRUE(serviceSide.registerService(QStringLiteral("org.freedesktop.Notifications")));

    QtDesktopNotifications desktop("Zavrino");
    desktop.show({"ID", "Zavrino deactivated", "The selected duration has ended."});

    QDeadlineTimer deadline(10000);
    // The service lives in this thread, so its slot can't run unless events are processed here.
    while (service.received.isEmpty() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(service.received,
              QStringList{"Zavrino | Zavrino deactivated | The selected duration has ended."});

    // The named connection outlives the local variable and would stay open without this.
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
}

}  // namespace
}  // namespace zavrino::platform

#include "QtDesktopNotificationsTest.moc"
