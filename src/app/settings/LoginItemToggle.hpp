#pragma once

#include <optional>
#include <string>

#include <QWidget>

#include "platform/LoginItemService.hpp"
#include "platform/ServiceManagement.hpp"

class QLabel;
class QPushButton;

namespace zavrino {

namespace platform {
class Switch;
}

/// "Launch at login": the application's login item, kept by the service manager. The switch shows
/// whether the login item is enabled; while the service manager waits for the person's approval the
/// row offers to open the Login Items page of System Settings, and a change that did not take effect
/// (a copy the service manager refuses) leaves a line saying so until the switch is flipped again.
///
/// The state is read again each time the toggle is shown and each time the settings window becomes
/// active again, so an approval given meanwhile shows at once. Main thread only; the services must
/// outlive the widget.
class LoginItemToggle final : public QWidget {
    Q_OBJECT

  public:
    LoginItemToggle(platform::LoginItemService& loginItems, platform::ServiceManagement& services,
                    QWidget* parent = nullptr);

    bool isEnabled() const { return isEnabled_; }
    bool needsApproval() const { return needsApproval_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }

    /// The person flipped the switch to `requested`.
    void change(bool requested);
    /// Reads the login item and its approval again; leaves the error line alone.
    void refresh();
    /// The settings window became the active window again.
    void sceneDidBecomeActive() { refresh(); }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    bool readNeedsApproval() const;
    void render();

    platform::LoginItemService& loginItems_;
    platform::ServiceManagement& services_;
    bool isEnabled_ = false;
    bool needsApproval_ = false;
    std::optional<std::string> errorMessage_;

    platform::Switch* toggle_ = nullptr;
    QPushButton* approvalButton_ = nullptr;
    QLabel* errorLabel_ = nullptr;
};

}  // namespace zavrino
