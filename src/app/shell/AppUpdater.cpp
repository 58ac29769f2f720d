/*
 * Runs software updates through the framework's controller and holds each relaunch back until a
 * cleanup hook confirms. `start` wires the delegate's hooks to the updater, builds and starts the
 * controller, then mirrors the framework's properties into observable ones. When the framework
 * wants to relaunch, it hands its closure to the delegate, whose `install` coroutine awaits the
 * cleanup and then calls the closure, retries, or stores it as postponed. `checkForUpdates` picks
 * a postponed closure up again before it asks the framework for anything new.
 */
#include "app/shell/AppUpdater.hpp"

#include <QString>
#include <QUrl>

#include <exception>
#include <utility>

#include "foundation/Base64.hpp"
#include "foundation/Localized.hpp"
#include "platform/SoftwareUpdateDelegate.hpp"
#include "runtime/Cancellation.hpp"
#include "runtime/CancellationError.hpp"
#include "runtime/TaskHandle.hpp"

namespace zavrino {

namespace detail {

/// The framework's updater delegate. It runs the installation flow: the relaunch waits until the
/// lease cleanup confirms; when it cannot, the person tries again or postpones.
class UpdateLifecycleDelegate final : public platform::SoftwareUpdateDelegate,
                                      public std::enable_shared_from_this<UpdateLifecycleDelegate> {
  public:
    UpdateLifecycleDelegate(runtime::Executor& executor, platform::AlertPresenter& alerts)
        : executor_(executor), alerts_(alerts) {}

    // An empty hook means there is nothing to wait for, and `install` relaunches straight away.
    std::function<runtime::Task<bool>()> beforeInstall;
    std::function<void()> onWillRestart;
    std::function<void()> onUpdateAborted;
    // Gets true when a relaunch is put aside, false when it is taken up again or the update is
    // aborted.
    std::function<void(bool)> onDeferredInstallationChanged;
    /// The framework's relaunch, kept while the person has postponed the installation.
    std::function<void()> deferredInstall;
    runtime::TaskHandle installTask;

    // Answers true every time, so the relaunch happens only through the closure passed to the
    // flow.
    bool shouldPostponeRelaunch(std::function<void()> installAndRelaunch) override {
        beginInstall(std::move(installAndRelaunch));
        return true;
    }

    void willRelaunch() override {
        if (onWillRestart)
            onWillRestart();
    }

    void didAbort(const Error&) override { abortInstall(); }

    // Cancelling the earlier flow first keeps two flows from both relaunching: the old one finds
    // itself cancelled at its next check and returns.
    void beginInstall(std::function<void()> relaunch) {
        installTask.cancel();
        installTask = runtime::spawn(executor_, install(weak_from_this(), std::move(relaunch)));
    }

    // Also valid with no flow running. The stored relaunch is dropped before the hooks run, so a
    // `checkForUpdates` called from one of them cannot resume the aborted update.
    void abortInstall() {
        installTask.cancel();
        installTask = {};
        deferredInstall = nullptr;
        if (onDeferredInstallationChanged)
            onDeferredInstallationChanged(false);
        if (onUpdateAborted)
            onUpdateAborted();
    }

  private:
    static platform::Alert cleanupAlert() {
        platform::Alert alert;
        alert.message = localized("Zavrino couldn't confirm cleanup");
        alert.informativeText = localized(
            "The system sleep setting could not be restored. Retry cleanup before quitting or updating.");
        // The order matters: `install` takes index 0 as a retry and any other answer as a
        // postponement.
        alert.buttons = {localized("Try Again"), localized("Cancel")};
        alert.defaultButton = 0;
        alert.escapeButton = 1;
        alert.icon = platform::Alert::Icon::warning;
        return alert;
    }

    // The relaunch runs at most once per flow, and never once the flow is cancelled: every invocation
    // is preceded by a cancellation check.
    static runtime::Task<void> install(std::weak_ptr<UpdateLifecycleDelegate> weak,
                                       std::function<void()> relaunch) {
        // Each pass is one cleanup attempt. The hook is copied and the strong reference released
        // before the await, so a long cleanup does not keep the delegate alive.
        while (true) {
            std::function<runtime::Task<bool>()> before;
            if (auto self = weak.lock())
                before = self->beforeInstall;
            else
                co_return;
            if (!before) {
                if (!runtime::isCancelled())
                    relaunch();
                co_return;
            }
            bool confirmed = false;
            try {
                runtime::Task<bool> cleanup = before();
                const bool answer = co_await std::move(cleanup);
                confirmed = answer;
            } catch (const runtime::CancellationError&) {
                // A cancelled cleanup ends the flow silently, with no alert and nothing stored for
                // later.
                co_return;
            } catch (const std::exception&) {
                // A cleanup that failed outright is an unconfirmed one.
                confirmed = false;
            }
            if (confirmed) {
                if (!runtime::isCancelled())
                    relaunch();
                co_return;
            }
            if (runtime::isCancelled())
                co_return;
            auto self = weak.lock();
            if (!self)
                co_return;
            const std::size_t choice = self->alerts_.runModal(cleanupAlert());
            // The framework may have given the update up while the alert was showing.
            if (runtime::isCancelled())
                co_return;
            if (choice == 0)
                continue;  // Try Again
            // The closure is stored before the hooks announce it, so a listener that reacts at
            // once with `checkForUpdates` finds it. The abort hook runs here as well, because a
            // postponed update leaves the application running.
            self->deferredInstall = std::move(relaunch);
            if (self->onDeferredInstallationChanged)
                self->onDeferredInstallationChanged(true);
            if (self->onUpdateAborted)
                self->onUpdateAborted();
            co_return;
        }
    }

    // Both are held by reference and must outlive this delegate and its running flow.
    runtime::Executor& executor_;
    platform::AlertPresenter& alerts_;
};

}  // namespace detail

std::shared_ptr<AppUpdater> AppUpdater::create(runtime::Executor& executor, platform::BundleInfo info,
                                               ControllerFactory makeController,
                                               platform::AlertPresenter& alerts) {
    return std::shared_ptr<AppUpdater>(
        new AppUpdater(executor, std::move(info), std::move(makeController), alerts));
}

// The initial reason stays in place when `start` finds no usable configuration, since it then
// returns without changing anything.
AppUpdater::AppUpdater(runtime::Executor& executor, platform::BundleInfo info,
                       ControllerFactory makeController, platform::AlertPresenter& alerts)
    : executor_(executor),
      info_(std::move(info)),
      makeController_(std::move(makeController)),
      isAvailable_(executor, false),
      canCheckForUpdates_(executor, false),
      automaticallyChecksForUpdates_(executor, false),
      lastUpdateCheckDate_(executor, std::nullopt),
      unavailableReason_(executor, localized("Updates aren't configured for this build yet.")),
      hasDeferredInstallation_(executor, false),
      delegate_(std::make_shared<detail::UpdateLifecycleDelegate>(executor, alerts)) {}

AppUpdater::~AppUpdater() = default;

// Answers true when no hook is set or the updater is gone. The local copy keeps the hook's
// captures alive until the await ends, even if the member is replaced meanwhile.
runtime::Task<bool> AppUpdater::awaitBeforeInstall(std::weak_ptr<AppUpdater> weak) {
    std::function<runtime::Task<bool>()> hook;
    if (auto self = weak.lock())
        hook = self->beforeInstall;
    if (!hook)
        co_return true;
    bool confirmed = co_await hook();
    co_return confirmed;
}

// Needs a strictly valid https feed address with a host, and a key that decodes to exactly 32
// bytes. The decoded size is tested because padded Base64 of 31, 32 or 33 bytes is 44 characters
// long in each case.
bool AppUpdater::updatesConfigured() const {
    auto feed = info_.string(platform::SoftwareUpdateController::kFeedAddressInfoKey);
    auto key = info_.string(platform::SoftwareUpdateController::kPublicKeyInfoKey);
    if (!feed || !key)
        return false;
    QUrl url(QString::fromStdString(*feed), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QStringLiteral("https") || url.host().isEmpty())
        return false;
    auto decoded = platform::base64Decode(*key);
    return decoded && decoded->size() == 32;
}

// Built on first use with a reference to the delegate. Other callers test `isAvailable_` first, so
// an unconfigured updater never creates a controller.
platform::SoftwareUpdateController& AppUpdater::controller() {
    if (!controller_)
        controller_ = makeController_(*delegate_);
    return *controller_;
}

// Does nothing after a successful start. After a failed one it may be called again, and reuses the
// controller if that was already built.
void AppUpdater::start() {
    if (isAvailable_.get() || !updatesConfigured())
        return;

    // The delegate belongs to the updater, so strong captures in its hooks would form a cycle. The
    // hooks are set before the framework starts, so its first callbacks already find them.
    std::weak_ptr<AppUpdater> weak = weak_from_this();
    delegate_->onDeferredInstallationChanged = [weak](bool deferred) {
        if (auto self = weak.lock()) {
            self->hasDeferredInstallation_.set(deferred);
            self->synchronizeState();
        }
    };
    delegate_->beforeInstall = [weak]() -> runtime::Task<bool> { return awaitBeforeInstall(weak); };
    delegate_->onWillRestart = [weak] {
        if (auto self = weak.lock(); self && self->onWillRestart)
            self->onWillRestart();
    };
    delegate_->onUpdateAborted = [weak] {
        if (auto self = weak.lock(); self && self->onUpdateAborted)
            self->onUpdateAborted();
    };

    try {
        controller().startUpdater();
    } catch (const std::exception& error) {  // a typed error's what() is its description
        unavailableReason_.set(localizedFormat("Updates are unavailable: %@", {}, std::string(error.what())));
        return;
    }
    isAvailable_.set(true);

    using Property = platform::SoftwareUpdater::Property;
    for (auto property : {Property::canCheckForUpdates, Property::automaticallyChecksForUpdates,
                          Property::lastUpdateCheckDate}) {
        // The notice only posts a job, so the properties are read in a later turn of the executor
        // and not inside the framework's own change. The executor must outlive these observations.
        observations_.push_back(controller().updater().observe(property, [weak, &executor = executor_] {
            executor.post([weak] {
                if (auto self = weak.lock())
                    self->synchronizeState();
            });
        }));
    }
    synchronizeState();
}

void AppUpdater::checkForUpdates() {
    if (delegate_->deferredInstall) {
        // Emptying the slot while taking the closure stops a second call from resuming the same
        // installation. The cleanup runs again from the start, and may end in another
        // postponement.
        auto relaunch = std::exchange(delegate_->deferredInstall, nullptr);
        if (delegate_->onDeferredInstallationChanged)
            delegate_->onDeferredInstallationChanged(false);
        delegate_->beginInstall(std::move(relaunch));
        return;
    }
    if (!isAvailable_.get() || !controller().updater().canCheckForUpdates())
        return;
    controller().checkForUpdates();
    synchronizeState();
}

void AppUpdater::setAutomaticallyChecksForUpdates(bool enabled) {
    if (!isAvailable_.get())
        return;
    // The observable value is read back from the framework afterwards, not set from the argument.
    controller().updater().setAutomaticallyChecksForUpdates(enabled);
    synchronizeState();
}

void AppUpdater::synchronizeState() {
    // Without a controller there is no framework state to mirror (updates are not configured).
    if (!controller_) {
        canCheckForUpdates_.set(isAvailable_.get() && hasDeferredInstallation_.get());
        return;
    }
    const auto& updater = controller_->updater();
    // A postponed installation keeps the command enabled even while the framework refuses checks:
    // available, postponed and a framework answer of false still give true, because
    // `checkForUpdates` then resumes the installation.
    canCheckForUpdates_.set(isAvailable_.get() &&
                            (hasDeferredInstallation_.get() || updater.canCheckForUpdates()));
    automaticallyChecksForUpdates_.set(updater.automaticallyChecksForUpdates());
    lastUpdateCheckDate_.set(updater.lastUpdateCheckDate());
}

}  // namespace zavrino
