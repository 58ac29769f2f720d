#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/BundleInfo.hpp"
#include "platform/AlertPresenter.hpp"
#include "platform/SoftwareUpdateController.hpp"
#include "platform/SoftwareUpdateDelegate.hpp"
#include "runtime/Date.hpp"
#include "runtime/Executor.hpp"
#include "runtime/Observable.hpp"
#include "runtime/Task.hpp"

namespace zavrino {

namespace detail {
class UpdateLifecycleDelegate;
}

/// The application's side of the software-update framework: decides whether updates can work in this
/// build, starts the framework's updater, mirrors its state for the settings window, and never lets
/// the framework relaunch into an update before `beforeInstall` (the lease cleanup) has confirmed.
/// When the cleanup cannot be confirmed the person may try again or postpone; a postponed installation
/// waits until `checkForUpdates` resumes it.
///
/// Built with `create` (tasks and hooks hold it weakly). Used on the main executor's thread only.
class AppUpdater : public std::enable_shared_from_this<AppUpdater> {
  public:
    /// Makes the framework's controller, not started, with the given delegate.
    using ControllerFactory =
        std::function<std::unique_ptr<platform::SoftwareUpdateController>(platform::SoftwareUpdateDelegate&)>;

    static std::shared_ptr<AppUpdater> create(runtime::Executor& executor, platform::BundleInfo info,
                                              ControllerFactory makeController,
                                              platform::AlertPresenter& alerts);
    ~AppUpdater();
    AppUpdater(const AppUpdater&) = delete;
    AppUpdater& operator=(const AppUpdater&) = delete;

    // Observable state; reads are tracked by observation tracking.
    /// The framework's updater was started.
    bool isAvailable() const { return isAvailable_.get(); }
    /// The settings window may offer its check button: available, and a postponed installation waits
    /// or the framework can check now.
    bool canCheckForUpdates() const { return canCheckForUpdates_.get(); }
    bool automaticallyChecksForUpdates() const { return automaticallyChecksForUpdates_.get(); }
    std::optional<Date> lastUpdateCheckDate() const { return lastUpdateCheckDate_.get(); }
    /// Shown while updates are unavailable.
    const std::string& unavailableReason() const { return unavailableReason_.get(); }
    /// An installation was postponed by the person and can be resumed.
    bool hasDeferredInstallation() const { return hasDeferredInstallation_.get(); }

    /// The lease cleanup to await before installing; true lets the update go on.
    std::function<runtime::Task<bool>()> beforeInstall;
    /// The application is about to relaunch into the update.
    std::function<void()> onWillRestart;
    /// The update was aborted, or its installation postponed by the person.
    std::function<void()> onUpdateAborted;

    /// Called once at launch, after the hooks are set.
    void start();
    /// The settings window's check button: resumes a postponed installation, or asks the framework
    /// for a check when it can check now.
    void checkForUpdates();
    /// The settings window's automatic-checks switch; only while updates are available.
    void setAutomaticallyChecksForUpdates(bool enabled);
    /// Copies the framework updater's state into the observable properties.
    void synchronizeState();
    /// The information property list names an HTTPS feed address with a host and a public key that
    /// decodes from standard base64 to exactly 32 bytes.
    bool updatesConfigured() const;
    /// The framework's controller, made on first use and not started by that.
    platform::SoftwareUpdateController& controller();

  private:
    AppUpdater(runtime::Executor& executor, platform::BundleInfo info, ControllerFactory makeController,
               platform::AlertPresenter& alerts);

    /// Awaits `beforeInstall` while the wrapper and the hook exist; answers true otherwise.
    static runtime::Task<bool> awaitBeforeInstall(std::weak_ptr<AppUpdater> weak);

    runtime::Executor& executor_;
    platform::BundleInfo info_;
    ControllerFactory makeController_;

    runtime::Observable<bool> isAvailable_;
    runtime::Observable<bool> canCheckForUpdates_;
    runtime::Observable<bool> automaticallyChecksForUpdates_;
    runtime::Observable<std::optional<Date>> lastUpdateCheckDate_;
    runtime::Observable<std::string> unavailableReason_;
    runtime::Observable<bool> hasDeferredInstallation_;

    std::shared_ptr<detail::UpdateLifecycleDelegate> delegate_;
    std::unique_ptr<platform::SoftwareUpdateController> controller_;
    std::vector<platform::SoftwareUpdateObservation> observations_;
};

}  // namespace zavrino
