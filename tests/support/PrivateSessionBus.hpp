#pragma once

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace zavrino::testing {

/// A session bus of the test's own (a dbus-daemon that activates nothing), so that a test touches
/// nothing of the person's desktop. Ended with the object. Header-only: the suites that use it link Qt.
class PrivateSessionBus {
  public:
    PrivateSessionBus() {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            return;
        process_.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                QStringLiteral("--print-address=1")});
        if (process_.waitForReadyRead(10000))
            address_ = QString::fromUtf8(process_.readLine()).trimmed();
    }
    ~PrivateSessionBus() {
        process_.kill();
        process_.waitForFinished();
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    /// The bus's address; empty when no dbus-daemon could be started (the machine has none).
    const QString& address() const { return address_; }

  private:
    QProcess process_;
    QString address_;
};

}  // namespace zavrino::testing
