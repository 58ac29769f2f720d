#pragma once

#include <functional>

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "foundation/Logger.hpp"

namespace zavrino::platform {

/// The running application on the session bus, as the desktop reaches it: it owns the bus name of
/// the application's identifier and serves the freedesktop `org.freedesktop.Application` interface at
/// the object path made from that identifier ("com.example.app" → "/com/example/app"). `Activate`,
/// what a launcher sends when the person starts the application again, is the reopen; `Open` and
/// `ActivateAction` are answered and do nothing (the application opens no files and declares no
/// actions). Without a session bus, or when the name is taken, nothing is served and the failure is
/// logged. Calls arrive on the main thread.
class FreedesktopApplication final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

  public:
    FreedesktopApplication(QDBusConnection connection, const QString& applicationID,
                           std::function<void()> reopen, Logger logger);
    ~FreedesktopApplication() override;
    FreedesktopApplication(const FreedesktopApplication&) = delete;
    FreedesktopApplication& operator=(const FreedesktopApplication&) = delete;

    /// The object path for an application identifier.
    static QString objectPath(const QString& applicationID);
    /// Owns the name and serves the object.
    bool isServing() const { return serving_; }

  public slots:
    void Activate(const QVariantMap& platformData);
    void Open(const QStringList& uris, const QVariantMap& platformData);
    void ActivateAction(const QString& actionName, const QVariantList& parameter,
                        const QVariantMap& platformData);

  private:
    QDBusConnection connection_;
    QString applicationID_;
    std::function<void()> reopen_;
    Logger logger_;
    bool serving_ = false;
};

}  // namespace zavrino::platform
