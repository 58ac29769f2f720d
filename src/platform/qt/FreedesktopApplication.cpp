/*
 * Puts the application on the session bus in two steps, first the object and then the bus name,
 * and gives up at the first that fails. `serving_` is set only once both are held, and the
 * destructor relies on it to release both or nothing. Incoming `Activate` calls end in the
 * `reopen_` callback.
 */
#include "platform/qt/FreedesktopApplication.hpp"

#include <QDBusError>

#include <utility>

namespace zavrino::platform {

namespace {

constexpr const char* kInterface = "org.freedesktop.Application";

}  // namespace

// Object paths allow no hyphen, so "com.example.my-app" becomes "/com/example/my_app".
QString FreedesktopApplication::objectPath(const QString& applicationID) {
    QString path = QStringLiteral("/") + applicationID;
    path.replace(QLatin1Char('.'), QLatin1Char('/'));
    path.replace(QLatin1Char('-'), QLatin1Char('_'));
    return path;
}

FreedesktopApplication::FreedesktopApplication(QDBusConnection connection, const QString& applicationID,
                                               std::function<void()> reopen, Logger logger)
    : connection_(std::move(connection)),
      applicationID_(applicationID),
      reopen_(std::move(reopen)),
      logger_(std::move(logger)) {
    if (!connection_.isConnected()) {
        logger_.notice("No session bus: the desktop cannot reopen the application");
        return;
    }
    // Registered before the name is owned, so a caller that sees the name finds the object already
    // there. Every slot is exported, which makes slot names and signatures part of the bus
    // interface.
    if (!connection_.registerObject(objectPath(applicationID_), QString::fromLatin1(kInterface), this,
                                    QDBusConnection::ExportAllSlots)) {
        logger_.error("The application object could not be served on the session bus");
        return;
    }
    if (!connection_.registerService(applicationID_)) {
        logger_.error("The bus name %s could not be owned: %s", applicationID_.toStdString(),
                      connection_.lastError().message().toStdString());
        // Undoes the first step, since the destructor does nothing while `serving_` is false.
        connection_.unregisterObject(objectPath(applicationID_));
        return;
    }
    serving_ = true;
}

FreedesktopApplication::~FreedesktopApplication() {
    if (!serving_)
        return;
    connection_.unregisterService(applicationID_);
    connection_.unregisterObject(objectPath(applicationID_));
}

void FreedesktopApplication::Activate(const QVariantMap& /*platformData*/) {
    // An empty callback is allowed; calling an empty `std::function` would throw.
    if (reopen_)
        reopen_();
}

void FreedesktopApplication::Open(const QStringList& /*uris*/, const QVariantMap& /*platformData*/) {}

void FreedesktopApplication::ActivateAction(const QString& /*actionName*/, const QVariantList& /*parameter*/,
                                            const QVariantMap& /*platformData*/) {}

}  // namespace zavrino::platform
