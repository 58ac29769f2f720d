#include "platform/qt/QtApplication.hpp"

#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <csignal>

#include "platform/FourCharCode.hpp"
#include "platform/qt/QtSignalNotifier.hpp"

namespace zavrino::platform {

QtApplication::QtApplication(QApplication& application, Logger logger)
    : application_(application), logger_(logger), requests_(std::move(logger)) {
    // Qt compiles a regular expression to machine code in anonymous writable and executable memory at
    // its first match (the date formats of the settings window use some). The lid helper answers no
    // program with such memory, so lid-closed protection would fail from the moment a window had shown
    // a date. Qt reads this switch at the first match, which comes later than this.
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
    signals_ = std::make_unique<QtSignalNotifier>(std::vector<int>{SIGTERM, SIGHUP, SIGINT},
                                                  [this](int signal) { handleSignal(signal); });
}

QtApplication::~QtApplication() = default;

void QtApplication::setDelegate(ApplicationDelegate* delegate) {
    delegate_ = delegate;
    requests_.setDelegate(delegate);
}

int QtApplication::run() {
    QTimer::singleShot(0, &application_, [this] {
        if (delegate_ != nullptr) {
            delegate_->applicationDidFinishLaunching();
        }
    });
    return QApplication::exec();
}

void QtApplication::reopen() {
    if (delegate_ == nullptr)
        return;
    bool visible = false;
    for (QWidget* window : QApplication::topLevelWidgets())
        visible = visible || window->isVisible();
    delegate_->applicationShouldHandleReopen(visible);
}

void QtApplication::setAccessoryActivationPolicy() {
    // The status item is the interface: closing the settings window or an alert must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);
}

void QtApplication::activateIgnoringOtherApps() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) {
            window->raise();
            window->activateWindow();
        }
    }
}

void QtApplication::terminate() {
    request(std::nullopt);
}

std::optional<std::uint32_t> QtApplication::currentQuitReason() const {
    return requests_.currentReason();
}

void QtApplication::replyToApplicationShouldTerminate(bool shouldTerminate) {
    if (requests_.reply(shouldTerminate)) {
        logger_.notice("Quitting");
        QApplication::exit(0);
    }
}

int QtApplication::processIdentifier() const {
    return static_cast<int>(::getpid());
}

void QtApplication::handleSignal(int signal) {
    // SIGTERM comes from the session or the service manager ending the program and SIGHUP from the
    // terminal or session going away: the system quitting. SIGINT is a person pressing Ctrl-C: a plain
    // request, confirmed like the quit menu item.
    logger_.notice("Quit requested by signal %d", signal);
    if (signal == SIGINT) {
        request(std::nullopt);
    } else {
        request(kQuitReasonQuitAll);
    }
}

void QtApplication::request(std::optional<std::uint32_t> reason) {
    if (requests_.request(reason) == TerminationRequests::Outcome::terminateNow) {
        QApplication::exit(0);
    }
}

}  // namespace zavrino::platform
