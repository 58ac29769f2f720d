/*
 * Draws the lid-wake section of the settings and carries out what the person does in it. build()
 * creates the widgets once; render() then fills them from a fresh LidWakeSectionState, so the
 * models stay the one source of what is shown. Clicks start tasks on the executor that run
 * operations of the setup and may end by raising a confirmation flag. presentConfirmations() shows
 * the flagged alerts one after another and hands an agreed one to runConfirmed(). The tasks hold
 * the models by shared pointer and the section by QPointer, because the section may be destroyed
 * while they wait. While the section is visible, a loop refreshes the setup to notice an approval.
 */
#include "app/setup/settings/LidWakeSettingsSection.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>
#include <utility>

#include "app/setup/SystemLidHelperService.hpp"
#include "foundation/Localized.hpp"
#include "platform/qt/DisclosureGroup.hpp"
#include "platform/qt/FormButton.hpp"
#include "platform/qt/LocalizedText.hpp"
#include "platform/qt/Switch.hpp"
#include "platform/qt/SymbolImage.hpp"
#include "platform/qt/TextStyle.hpp"
#include "runtime/Cancellation.hpp"
#include "runtime/Sleep.hpp"

namespace zavrino {

namespace {

using platform::TextStyle;
using Color = LidWakeSectionState::Color;

constexpr int kSymbolSize = 14;

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// Orange and green are fixed, while the secondary colour is taken from the widget.
QColor colorOf(Color color, const QWidget* widget) {
    switch (color) {
        case Color::orange:
            return QColor(0xE8, 0x8A, 0x1A);
        case Color::green:
            return QColor(0x2F, 0xA8, 0x4F);
        case Color::secondary:
            break;
    }
    return TextStyle::secondaryColor(widget);
}

// The Maximum policy keeps the button from growing beyond its size hint, so it does not stretch
// across the row. The object name is a fixed identifier, separate from the translated title.
QPushButton* rowButton(const QString& title, const char* name) {
    auto* button = new platform::FormButton(title);
    button->setObjectName(QString::fromLatin1(name));
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return button;
}

}  // namespace

// The service manager, the alert presenter and the executor come in by reference, while both
// models are shared with the tasks. The administration is asked for once, here, and every later
// drawing and alert uses that answer.
LidWakeSettingsSection::LidWakeSettingsSection(std::shared_ptr<LidWakeSetup> setup,
                                               std::shared_ptr<LidWakeCoordinator> coordinator,
                                               platform::ServiceManagement& services,
                                               platform::AlertPresenter& alerts, runtime::Executor& executor,
                                               QWidget* parent)
    // The header's text follows the battery at every drawing.
    : platform::FormSection(QStringLiteral(" "), parent),
      setup_(std::move(setup)),
      coordinator_(std::move(coordinator)),
      services_(services),
      alerts_(alerts),
      executor_(executor),
      administration_(services.administration(SystemLidHelperService::kDaemonPropertyListName)),
      rendering_([this] { render(); }) {
    setObjectName(QStringLiteral("lidWakeSection"));
    build();
    // Must come after build(), because render() uses the widgets that build() creates.
    rendering_.start();
}

LidWakeSettingsSection::~LidWakeSettingsSection() {
    // The loop holds the setup but not the section, so without this it would go on refreshing
    // after the section is gone.
    refreshLoop_.cancel();
}

// Creates each row once and connects it; texts that depend on the state stay empty until render().
// Rows appear in the order of the addRow() calls.
void LidWakeSettingsSection::build() {
    // render() puts a smaller styled span after the title, which needs rich text; that is why it
    // escapes the title and the label.
    header()->setTextFormat(Qt::RichText);

    toggle_ = new platform::Switch(QString());
    toggle_->setObjectName(QStringLiteral("lidWakeToggle"));
    // Passing `this` as the context object makes Qt drop the connection when the section is
    // destroyed, so the lambda cannot run on a dead one. The other connections here do the same.
    connect(toggle_, &platform::Switch::clicked, this, [this](bool on) { toggled(on); });
    addRow(toggle_);

    statusRow_ = new QWidget;
    statusRow_->setObjectName(QStringLiteral("lidWakeStatus"));
    auto* status = new QHBoxLayout(statusRow_);
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(6);
    statusSymbol_ = new QLabel;
    statusSymbol_->setObjectName(QStringLiteral("lidWakeStatusSymbol"));
    statusSymbol_->setFixedSize(kSymbolSize, kSymbolSize);
    status->addWidget(statusSymbol_, 0, Qt::AlignVCenter);
    statusText_ = new QLabel;
    statusText_->setWordWrap(true);
    status->addWidget(statusText_, 1);
    busy_ = new QProgressBar;
    busy_->setObjectName(QStringLiteral("lidWakeBusy"));
    busy_->setRange(0, 0);  // indeterminate
    busy_->setTextVisible(false);
    busy_->setFixedSize(48, 8);
    busy_->setAccessibleName(platform::localizedText("In progress"));
    status->addWidget(busy_, 0, Qt::AlignVCenter);
    addRow(statusRow_);

    message_ = new QLabel;
    message_->setObjectName(QStringLiteral("lidWakeMessage"));
    message_->setFont(TextStyle::callout());
    message_->setWordWrap(true);
    TextStyle::setSecondary(message_);
    // The administrator's command is there to be copied into a terminal.
    if (administration_)
        message_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    addRow(message_);

    action_ = rowButton(QString(), "lidWakeAction");
    connect(action_, &QPushButton::clicked, this, [this] { actionClicked(); });
    addRow(action_);

    verifyCleanup_ = rowButton(platform::localizedText("Verify Manual Cleanup…"), "lidWakeVerifyCleanup");
    connect(verifyCleanup_, &QPushButton::clicked, this, [this] { verifyCleanup(); });
    addRow(verifyCleanup_);

    auto* troubleshootingLabel = new QLabel(platform::localizedText("Troubleshooting"));
    troubleshooting_ = new platform::DisclosureGroup(troubleshootingLabel);
    troubleshooting_->setObjectName(QStringLiteral("lidWakeTroubleshooting"));
    troubleshooting_->setAccessibleTitle(platform::localizedText("Troubleshooting"));
    troubleshootingText_ = new QLabel;
    troubleshootingText_->setObjectName(QStringLiteral("lidWakeTroubleshootingText"));
    troubleshootingText_->setFont(TextStyle::callout());
    troubleshootingText_->setWordWrap(true);
    // render() wraps each line in a paragraph with a bottom margin, so this label must read its
    // text as HTML.
    troubleshootingText_->setTextFormat(Qt::RichText);
    // The person copies these lines into a report or a terminal.
    troubleshootingText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    TextStyle::setSecondary(troubleshootingText_);
    troubleshooting_->contentLayout()->addWidget(troubleshootingText_);
    addRow(troubleshooting_);

    remove_ = rowButton(platform::localizedText("Remove Background Service…"), "lidWakeRemove");
    TextStyle::setTextColor(remove_, TextStyle::destructiveColor());
    // A click only raises the question; the removal itself starts in runConfirmed() after the
    // person agrees.
    connect(remove_, &QPushButton::clicked, this, [this] { askToConfirm(Confirmation::removal); });
    addRow(remove_);
}

LidWakeSectionState LidWakeSettingsSection::state() const {
    return LidWakeSectionState::read(*setup_, *coordinator_, administration_);
}

bool LidWakeSettingsSection::showsTroubleshooting() const {
    return troubleshooting_->isExpanded();
}

// Writes every changing property on each run, also the hidden and empty ones, so nothing from an
// earlier state remains. All rows use the one copy taken at the top, which keeps them consistent
// with each other.
void LidWakeSettingsSection::render() {
    const LidWakeSectionState shown = state();
    const bool busy = shown.isBusy;

    const QColor secondary = TextStyle::secondaryColor(this);
    // The title fills %1 and the caption size %2; the last arg() takes two strings and fills %3
    // and %4 together. The colour string has its own %1 to %4, which are resolved before it is
    // passed in: a grey of 128 with alpha 0.5 becomes "rgba(128,128,128,0.5)".
    header()->setText(QStringLiteral("%1&nbsp;&nbsp;<span style=\"font-size:%2pt; font-weight:normal; "
                                     "color:%3\">%4</span>")
                          .arg(qt(shown.title()).toHtmlEscaped())
                          .arg(TextStyle::caption().pointSizeF())
                          .arg(QStringLiteral("rgba(%1,%2,%3,%4)")
                                   .arg(secondary.red())
                                   .arg(secondary.green())
                                   .arg(secondary.blue())
                                   .arg(secondary.alphaF()),
                               platform::localizedText("Experimental").toHtmlEscaped()));
    setFooter(qt(shown.description()));

    toggle_->setText(qt(shown.toggleLabel()));
    // Shows what the setup holds as requested, not the position the click left the switch in.
    toggle_->showValue(shown.isRequested);
    toggle_->setEnabled(!busy);

    const QString statusText = qt(shown.statusText());
    const QColor color = colorOf(shown.statusColor(), this);
    statusText_->setText(statusText);
    TextStyle::setTextColor(statusText_, color);
    platform::SymbolImage::apply(*statusSymbol_, shown.statusSymbol(), kSymbolSize, color);
    busy_->setVisible(busy);
    // One element for assistive technology: the status line as it reads.
    statusRow_->setAccessibleName(statusText);

    const auto message = shown.message();
    message_->setVisible(message.has_value());
    message_->setText(message ? qt(*message) : QString());

    action_->setVisible(shown.action() != LidWakeSectionState::Action::none);
    action_->setText(qt(shown.actionTitle()));
    action_->setEnabled(!busy);

    // Follows the coordinator alone, so this button can stand beside the action button or without
    // it.
    verifyCleanup_->setVisible(shown.needsManualCleanup);
    verifyCleanup_->setEnabled(!busy);

    troubleshooting_->setVisible(shown.hasTroubleshooting());
    QStringList lines;
    // Each line is escaped before it goes into its paragraph, since issue texts and shell commands
    // may contain characters such as < or & that HTML would swallow.
    for (const auto& line : shown.troubleshootingContent())
        lines << QStringLiteral("<p style=\"margin:0 0 8px 0\">%1</p>").arg(qt(line).toHtmlEscaped());
    troubleshootingText_->setText(lines.join(QString()));

    remove_->setVisible(shown.offersRemoval());
    remove_->setEnabled(!busy);
}

// MARK: Actions

void LidWakeSettingsSection::toggled(bool on) {
    // The switch flipped itself; it shows the request again once the setup has taken it or not.
    runtime::spawn(executor_, setRequested(QPointer<LidWakeSettingsSection>(this), setup_, on));
}

// Takes the setup by shared pointer and the section by QPointer, so the request runs to its end
// even if the section is destroyed meanwhile; only the redraw is then left out.
runtime::Task<void> LidWakeSettingsSection::setRequested(QPointer<LidWakeSettingsSection> section,
                                                         std::shared_ptr<LidWakeSetup> setup, bool on) {
    co_await setup->setRequested(on);
    // Ignored while another operation ran: nothing changed, so nothing redraws the switch by itself.
    if (section)
        section->rendering_.renderNow();
}

void LidWakeSettingsSection::actionClicked() {
    // Works the action out again at the click instead of remembering the one drawn, so a state
    // that changed in between is respected. Everything except opening System Settings goes to
    // recover().
    if (state().action() == LidWakeSectionState::Action::openSystemSettings)
        services_.openSystemSettingsLoginItems();
    else
        recover();
}

void LidWakeSettingsSection::recover() {
    runtime::spawn(executor_, runRecovery(QPointer<LidWakeSettingsSection>(this), setup_, coordinator_));
}

// Brings the setup back to ready if it is not, then lets the coordinator try again. When only the
// protection failed, with a ready setup and no issue, the middle block is skipped and retry() is
// called at once.
runtime::Task<void> LidWakeSettingsSection::runRecovery(QPointer<LidWakeSettingsSection> section,
                                                        std::shared_ptr<LidWakeSetup> setup,
                                                        std::shared_ptr<LidWakeCoordinator> coordinator) {
    if (!section)
        co_return;
    // Nothing runs until the person agrees to a repair that may touch somebody else's protection.
    if (setup->issueIsRemoteUnknown()) {
        // The task ends here; if the person agrees, the repair goes on in runConfirmed().
        section->askToConfirm(Confirmation::repair);
        co_return;
    }
    if (setup->issue() || setup->state() != LidWakeSetup::State::ready) {
        if (setup->recoveryAction() == LidWakeSetup::RecoveryAction::reinstall) {
            // With another operation under way no repair is started, and the checks below use the
            // state as it stands.
            if (!setup->operationTask())
                co_await setup->runOperation(setup->repairOperation());
        } else {
            co_await setup->runOperation(setup->reconcileOperation());
        }
    }
    // The wait above may have outlived the section. Without it nobody can be asked, and the retry
    // is left out too.
    if (!section)
        co_return;
    // The operation just run may itself have found that other users cannot be ruled out, so the
    // question is looked at a second time.
    if (setup->issueIsRemoteUnknown())
        section->askToConfirm(Confirmation::repair);
    // Retrying makes sense only with a service that is ready; otherwise the section goes on
    // showing the setup's own trouble.
    if (setup->state() == LidWakeSetup::State::ready)
        coordinator->retry();
}

void LidWakeSettingsSection::verifyCleanup() {
    runtime::spawn(executor_, runCleanupCheck(QPointer<LidWakeSettingsSection>(this), setup_, coordinator_));
}

// First lets the coordinator verify that the person restored the settings by hand, then repairs
// the service. If the check says no, nothing is repaired.
runtime::Task<void> LidWakeSettingsSection::runCleanupCheck(QPointer<LidWakeSettingsSection> section,
                                                            std::shared_ptr<LidWakeSetup> setup,
                                                            std::shared_ptr<LidWakeCoordinator> coordinator) {
    if (!section)
        co_return;
    const bool restored = co_await coordinator->verifyManualCleanup();
    // The section is tested again because it may have gone during the check; in that case no
    // repair is started either.
    if (!restored || !section)
        co_return;
    // A running operation is left alone. The test below still applies, since the issue it looks at
    // may come from that operation.
    if (!setup->operationTask())
        co_await setup->runOperation(setup->repairOperation());
    if (section && setup->issueIsRemoteUnknown())
        section->askToConfirm(Confirmation::repair);
}

// MARK: Confirmations

bool& LidWakeSettingsSection::flag(Confirmation confirmation) {
    switch (confirmation) {
        case Confirmation::removal:
            return confirmsRemoval_;
        case Confirmation::repair:
            return confirmsRepair_;
        case Confirmation::unknownRemoval:
            break;
    }
    return confirmsUnknownRemoval_;
}

// The flag is the whole request: asking the same question twice before it is shown still gives one
// alert.
void LidWakeSettingsSection::askToConfirm(Confirmation confirmation) {
    flag(confirmation) = true;
    presentLater();
}

void LidWakeSettingsSection::tellRemovalCommand() {
    tellsRemovalCommand_ = true;
    presentLater();
}

void LidWakeSettingsSection::presentLater() {
    // On a turn of its own: a modal alert never runs inside a task or a click's handling of the model.
    QPointer<LidWakeSettingsSection> section(this);
    // The lambda holds a QPointer, not `this`, because the section may be destroyed before the
    // executor gets to it.
    executor_.post([section] {
        if (section)
            section->presentConfirmations();
    });
}

// Shows waiting alerts until no flag is left. A modal alert can let other work run while it is up,
// so this method may be entered again and the section may even be destroyed before runModal()
// returns; presenting_ covers the first case and `alive` the second.
void LidWakeSettingsSection::presentConfirmations() {
    if (presenting_)
        return;  // the alert that is up shows the next one when it closes
    presenting_ = true;
    QPointer<LidWakeSettingsSection> alive(this);
    // A flag set while an alert is up is shown after it.
    for (;;) {
        std::optional<Confirmation> next;
        // The first flag set in this order wins. With repair and unknownRemoval both waiting,
        // repair is shown in this round and unknownRemoval in the next.
        for (const Confirmation each :
             {Confirmation::removal, Confirmation::repair, Confirmation::unknownRemoval})
            if (!next && flag(each))
                next = each;
        // The notice waits until no question is pending.
        if (!next && tellsRemovalCommand_ && administration_) {
            // Cleared before the alert opens, so a request that arrives while it is up leads to
            // another notice afterwards.
            tellsRemovalCommand_ = false;
            platform::Alert notice;
            notice.icon = platform::Alert::Icon::informational;
            notice.message = localized("Zavrino no longer uses the background service");
            notice.informativeText = localizedFormat("An administrator removes it from this system with:\n%@",
                                                     "a shell command", administration_->disableCommand);
            notice.buttons = {localized("OK")};
            notice.escapeButton = 0;
            alerts_.runModal(notice);
            // Returns without resetting presenting_, since the member no longer exists once the
            // section is destroyed.
            if (!alive)
                return;
            // Goes round again, because a question may have been flagged while the notice was up.
            continue;
        }
        if (!next)
            break;
        const Confirmation confirmation = *next;
        platform::Alert alert;
        alert.icon = platform::Alert::Icon::warning;
        const std::string cancel = localized("Cancel");
        if (confirmation == Confirmation::repair) {
            alert.message = localized("Repair the background service?");
            alert.informativeText = localized(
                "Zavrino cannot check whether another user is using this service. Repairing restarts it and "
                "may briefly interrupt system sleep protection. Your normal keep-awake session will "
                "continue.");
            // In both kinds of alert button 0 cancels and button 1 acts. The choice == 1 test
            // below relies on that order.
            alert.buttons = {cancel, localized("Repair Background Service")};
            alert.defaultButton = 1;
        } else {
            alert.message = localized("Remove the background service?");
            alert.informativeText =
                confirmation == Confirmation::removal
                    ? localized(
                          "You can set it up again later. Normal keep-awake features will remain available.")
                    : localized(
                          "Zavrino cannot check whether another user is using this service. Removing it may "
                          "interrupt their system sleep protection. Normal keep-awake sessions will "
                          "continue.");
            alert.buttons = {cancel, localized("Remove Service")};
            // Return, like Escape, keeps the service: only a deliberate click removes it.
            alert.defaultButton = 0;
        }
        // Escape counts as button 0, so dismissing either question changes nothing.
        alert.escapeButton = 0;
        const std::size_t choice = alerts_.runModal(alert);
        // Has to come before the flag is touched, because flag() returns a reference into the
        // section.
        if (!alive)
            return;
        // Cleared only after the answer, unlike the removal notice: the same question asked again
        // while its alert is up is taken as answered with it.
        flag(confirmation) = false;
        if (choice == 1)
            confirm(confirmation);
    }
    // Reached only when no alert is waiting; from here on presentLater() can open alerts again.
    presenting_ = false;
}

void LidWakeSettingsSection::confirm(Confirmation confirmation) {
    runtime::spawn(executor_, runConfirmed(QPointer<LidWakeSettingsSection>(this), setup_, confirmation));
}

// Carries out an agreed repair or removal. A removal can take two rounds: the first runs with the
// explicit confirmation off; if the setup then reports that other users cannot be ruled out,
// unknownRemoval is asked, and agreeing to it runs the removal again with the confirmation on.
runtime::Task<void> LidWakeSettingsSection::runConfirmed(QPointer<LidWakeSettingsSection> section,
                                                         std::shared_ptr<LidWakeSetup> setup,
                                                         Confirmation confirmation) {
    if (!section)
        co_return;
    bool removed = false;
    // If another operation is running, the agreed one is not started and is not queued. `removed`
    // then stays false, so no removal command is shown.
    if (!setup->operationTask()) {
        // Only a second, explicit confirmation lets the setup go ahead without knowing who else uses it.
        setup->setExplicitRepairConfirmed(confirmation != Confirmation::removal);
        if (confirmation == Confirmation::repair) {
            co_await setup->runOperation(setup->repairOperation());
        } else {
            co_await setup->runOperation(setup->removeServiceOperation());
            // The operation's result is read from the setup: without an issue afterwards the
            // removal counts as done.
            removed = !setup->issue();
        }
    }
    // The person's removal ended only their own use of a service an administrator keeps on the system.
    if (removed && section && section->administration_)
        section->tellRemovalCommand();
    // The setup stopped the first removal because it could not tell whether someone else relies on the
    // service: the second question comes at once.
    if (confirmation == Confirmation::removal && section && setup->issueIsRemoteUnknown())
        section->askToConfirm(Confirmation::unknownRemoval);
}

// MARK: Refreshing

void LidWakeSettingsSection::sceneDidBecomeActive() {
    // Refreshes once when the application comes to the front, for instance after the person
    // approved the service elsewhere, instead of waiting for the loop's next turn.
    runtime::spawn(executor_, refreshOnce(setup_));
}

runtime::Task<void> LidWakeSettingsSection::refreshOnce(std::shared_ptr<LidWakeSetup> setup) {
    co_await setup->runOperation(setup->refreshOperation());
}

// Refreshes at once, then again after each pause as long as approval is missing. In other states a
// turn costs only the test. The loop does not end when approval arrives, so it picks up again if
// the setup later returns to needsApproval.
runtime::Task<void> LidWakeSettingsSection::refreshLoop(std::shared_ptr<LidWakeSetup> setup) {
    co_await setup->runOperation(setup->refreshOperation());
    while (!runtime::isCancelled()) {
        co_await runtime::sleepFor(kApprovalRefreshSeconds);
        // Read after the pause, so the decision rests on the current state and not on the one
        // before the sleep.
        if (setup->state() == LidWakeSetup::State::needsApproval)
            co_await setup->runOperation(setup->refreshOperation());
    }
}

void LidWakeSettingsSection::showEvent(QShowEvent* event) {
    platform::FormSection::showEvent(event);
    // A show event can come while a loop is already running; the test keeps a second one from
    // starting beside it.
    if (!refreshLoop_)
        refreshLoop_ = runtime::spawn(executor_, refreshLoop(setup_));
}

void LidWakeSettingsSection::hideEvent(QHideEvent* event) {
    platform::FormSection::hideEvent(event);
    // Empties the member as well as cancelling. If the old handle stayed, showEvent() would take
    // it for a running loop and start no new one when the section is shown again.
    std::exchange(refreshLoop_, {}).cancel();
}

}  // namespace zavrino
