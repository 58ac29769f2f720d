/*
 * Shows and changes the login item, with the system services as the source of truth. Both change()
 * and refresh() read the services into the cached fields and then call render(), which draws from
 * those fields alone. Only change() sets or clears the error message.
 */
#include "app/settings/LoginItemToggle.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "foundation/Localized.hpp"
#include "platform/qt/FormButton.hpp"
#include "platform/qt/LocalizedText.hpp"
#include "platform/qt/Switch.hpp"
#include "platform/qt/TextStyle.hpp"

namespace zavrino {

// The enabled state is read here, but needsApproval_ stays false until the first refresh, which
// showEvent() triggers. The approval button therefore starts hidden.
LoginItemToggle::LoginItemToggle(platform::LoginItemService& loginItems,
                                 platform::ServiceManagement& services, QWidget* parent)
    : QWidget(parent), loginItems_(loginItems), services_(services), isEnabled_(loginItems.isEnabled()) {
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    toggle_ = new platform::Switch(platform::localizedText("Launch at login"));
    toggle_->setObjectName(QStringLiteral("launchAtLogin"));
    rows->addWidget(toggle_);
    connect(toggle_, &platform::Switch::clicked, this, [this](bool requested) { change(requested); });

    approvalButton_ = new platform::FormButton(platform::localizedText("Allow Zavrino in Login Items…"));
    approvalButton_->setObjectName(QStringLiteral("allowInLoginItems"));
    approvalButton_->setFont(platform::TextStyle::callout());
    // Opening the page changes nothing here; the next refresh shows what the person did there.
    connect(approvalButton_, &QPushButton::clicked, this,
            [this] { services_.openSystemSettingsLoginItems(); });
    rows->addWidget(approvalButton_, 0, Qt::AlignLeft);

    errorLabel_ = new QLabel;
    errorLabel_->setFont(platform::TextStyle::caption());
    errorLabel_->setWordWrap(true);
    platform::TextStyle::setSecondary(errorLabel_);
    errorLabel_->setObjectName(QStringLiteral("loginItemError"));
    rows->addWidget(errorLabel_);
    render();
}

bool LoginItemToggle::readNeedsApproval() const {
    return services_.mainAppService()->status() == platform::ServiceStatus::requiresApproval;
}

void LoginItemToggle::change(bool requested) {
    loginItems_.setEnabled(requested);
    // Read back instead of assuming the request worked, so a refused change puts the switch back
    // to its real state.
    isEnabled_ = loginItems_.isEnabled();
    needsApproval_ = readNeedsApproval();
    // A mismatch alone is not an error. If enabling leaves the item off but approval is pending,
    // the approval button explains it; if nothing is pending, the message appears. A change that
    // succeeds clears an earlier message.
    if (requested != isEnabled_ && !needsApproval_)
        errorMessage_ =
            localized("Couldn't change the login item. Try again from an installed, signed copy of Zavrino.");
    else
        errorMessage_.reset();
    render();
}

void LoginItemToggle::refresh() {
    isEnabled_ = loginItems_.isEnabled();
    needsApproval_ = readNeedsApproval();
    render();
}

void LoginItemToggle::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refresh();
}

void LoginItemToggle::render() {
    toggle_->showValue(isEnabled_);
    approvalButton_->setVisible(needsApproval_);
    errorLabel_->setVisible(errorMessage_.has_value());
    errorLabel_->setText(errorMessage_ ? QString::fromStdString(*errorMessage_) : QString());
}

}  // namespace zavrino
