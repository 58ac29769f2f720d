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

namespace zavrino::platform {
namespace {

/// The desktop's notification service, as far as the adapter talks to it.
class FakeNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public:
    QStringList received;

  public slots:
    uint Notify(const QString& appName, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int) {
        received << appName + " | " + summary + " | " + body;
        return 1;
    }
};

TEST(QtDesktopNotificationsTest, ShowsTheNotificationThroughTheSessionBus) {
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty())
        GTEST_SKIP() << "no dbus-daemon on this machine";
    // A private session bus, so the test touches nothing of the person's desktop.
    QProcess bus;
    bus.start(daemon,
              {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    ASSERT_TRUE(bus.waitForReadyRead(10000));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());

    FakeNotificationService service;
    QDBusConnection serviceSide =
        QDBusConnection::connectToBus(address, QStringLiteral("fake-notifications"));
    ASSERT_TRUE(serviceSide.isConnected());
    ASSERT_TRUE(serviceSide.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                           QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serviceSide.registerService(QStringLiteral("org.freedesktop.Notifications")));

    QtDesktopNotifications desktop("Zavrino");
    desktop.show({"ID", "Zavrino deactivated", "The selected duration has ended."});

    QDeadlineTimer deadline(10000);
    while (service.received.isEmpty() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(service.received,
              QStringList{"Zavrino | Zavrino deactivated | The selected duration has ended."});

    QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
    bus.kill();
    bus.waitForFinished();
}

}  // namespace
}  // namespace zavrino::platform

#include "QtDesktopNotificationsTest.moc"
