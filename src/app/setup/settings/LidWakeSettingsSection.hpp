#pragma once

#include <memory>
#include <optional>

#include <QPointer>

#include "app/lidwake/LidWakeCoordinator.hpp"
#include "app/setup/LidWakeSetup.hpp"
#include "app/setup/settings/LidWakeSectionState.hpp"
#include "platform/AlertPresenter.hpp"
#include "platform/ServiceManagement.hpp"
#include "platform/qt/FormSection.hpp"
#include "runtime/Executor.hpp"
#include "runtime/RenderTracking.hpp"
#include "runtime/Task.hpp"
#include "runtime/TaskHandle.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace zavrino {

namespace platform {
class DisclosureGroup;
class Switch;
}  // namespace platform

/// The section of the Advanced settings through which the person turns lid-closed protection (system
/// sleep prevention on a machine without a battery) on and off and looks after the background service
/// it needs: what the service and the protection are doing, the approval, a repair, the check of a
/// manual cleanup of the sleep setting, and the removal of the service.
///
/// It owns nothing but four presentation flags (the three confirmations and the Troubleshooting
/// group); everything it shows is drawn from `LidWakeSectionState::read` inside observation tracking,
/// and everything it changes goes through the setup's operations and the coordinator. Its tasks hold it
/// weakly and do nothing further once it is gone. While shown it refreshes the setup once and then
/// every 3 s while the approval is pending; `sceneDidBecomeActive` refreshes once more.
///
/// Where an administrator approves and removes the service (this Linux system), the section shows the
/// administrator's command in place of System Settings, and after a removal tells the person the command
/// that takes the service off the system, which the person's own removal does not.
///
/// Object names for tests and assistive tools: "lidWakeToggle", "lidWakeStatus", "lidWakeBusy",
/// "lidWakeMessage", "lidWakeAction", "lidWakeVerifyCleanup", "lidWakeTroubleshooting",
/// "lidWakeTroubleshootingText", "lidWakeRemove". Main thread only.
class LidWakeSettingsSection final : public platform::FormSection {
    Q_OBJECT

  public:
    /// Seconds between the refreshes while the approval is pending.
    static constexpr double kApprovalRefreshSeconds = 3;

    /// The confirmations the section asks for.
    enum class Confirmation { removal, repair, unknownRemoval };

    /// `services` and `alerts` must outlive the section.
    LidWakeSettingsSection(std::shared_ptr<LidWakeSetup> setup,
                           std::shared_ptr<LidWakeCoordinator> coordinator,
                           platform::ServiceManagement& services, platform::AlertPresenter& alerts,
                           runtime::Executor& executor, QWidget* parent = nullptr);
    ~LidWakeSettingsSection() override;

    /// What the section shows now.
    LidWakeSectionState state() const;

    // The presentation flags.
    bool confirmsRemoval() const { return confirmsRemoval_; }
    bool confirmsRepair() const { return confirmsRepair_; }
    bool confirmsUnknownRemoval() const { return confirmsUnknownRemoval_; }
    bool showsTroubleshooting() const;

    /// The settings window came to the front again: the setup reads the service's state once more.
    void sceneDidBecomeActive();
    /// Draws the section again, the feature's name read anew (it follows the battery).
    void render();

    // The actions, as the controls start them.
    /// "Repair Background Service" / "Try Again".
    void recover();
    /// "Verify Manual Cleanup…".
    void verifyCleanup();
    /// Presents `confirmation` on a later turn (the flag is set at once).
    void askToConfirm(Confirmation confirmation);
    /// After a removal where an administrator removes the service: tells the command, on a later turn.
    void tellRemovalCommand();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void build();
    void toggled(bool on);
    void actionClicked();
    /// Shows every confirmation whose flag is set, one after the other, and acts on the answers; then the
    /// removal command when it is to be told.
    void presentConfirmations();
    void presentLater();
    void confirm(Confirmation confirmation);
    bool& flag(Confirmation confirmation);

    static runtime::Task<void> setRequested(QPointer<LidWakeSettingsSection> section,
                                            std::shared_ptr<LidWakeSetup> setup, bool on);
    static runtime::Task<void> runRecovery(QPointer<LidWakeSettingsSection> section,
                                           std::shared_ptr<LidWakeSetup> setup,
                                           std::shared_ptr<LidWakeCoordinator> coordinator);
    static runtime::Task<void> runCleanupCheck(QPointer<LidWakeSettingsSection> section,
                                               std::shared_ptr<LidWakeSetup> setup,
                                               std::shared_ptr<LidWakeCoordinator> coordinator);
    static runtime::Task<void> runConfirmed(QPointer<LidWakeSettingsSection> section,
                                            std::shared_ptr<LidWakeSetup> setup, Confirmation confirmation);
    static runtime::Task<void> refreshLoop(std::shared_ptr<LidWakeSetup> setup);
    static runtime::Task<void> refreshOnce(std::shared_ptr<LidWakeSetup> setup);

    std::shared_ptr<LidWakeSetup> setup_;
    std::shared_ptr<LidWakeCoordinator> coordinator_;
    platform::ServiceManagement& services_;
    platform::AlertPresenter& alerts_;
    runtime::Executor& executor_;
    const std::optional<platform::ServiceAdministration> administration_;

    bool confirmsRemoval_ = false;
    bool confirmsRepair_ = false;
    bool confirmsUnknownRemoval_ = false;
    bool tellsRemovalCommand_ = false;
    bool presenting_ = false;

    platform::Switch* toggle_ = nullptr;
    QLabel* statusSymbol_ = nullptr;
    QLabel* statusText_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QWidget* statusRow_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* action_ = nullptr;
    QPushButton* verifyCleanup_ = nullptr;
    platform::DisclosureGroup* troubleshooting_ = nullptr;
    QLabel* troubleshootingText_ = nullptr;
    QPushButton* remove_ = nullptr;

    runtime::TaskHandle refreshLoop_;
    runtime::RenderTracking rendering_;
};

}  // namespace zavrino
