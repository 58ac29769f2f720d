/*
 * Records a key combination typed into a button and keeps it as text in the user defaults, under a
 * key derived from its name. That stored text is the only record: `combination` reads it afresh
 * and `render` shows it, so there is no copy to keep in step. `startRecording` and `stopRecording`
 * flip `recording_` and suspend or resume the global shortcuts with it. While recording,
 * `eventFilter` takes the field's key events and passes each press to `record`, which ignores it,
 * cancels, clears, refuses or stores.
 */
#include "app/settings/ShortcutRecorder.hpp"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "platform/GlobalShortcutStorage.hpp"
#include "platform/qt/LocalizedText.hpp"
#include "platform/qt/X11KeyCombination.hpp"

namespace zavrino {

namespace {

bool isModifierKey(int key) {
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Meta:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
        case Qt::Key_ScrollLock:
        // A key that Qt cannot identify is passed over like a lone modifier, without the beep of a
        // refusal.
        case Qt::Key_unknown:
            return true;
        default:
            return false;
    }
}

}  // namespace

ShortcutRecorder::ShortcutRecorder(const QString& title, std::string name, platform::UserDefaults& defaults,
                                   platform::GlobalShortcutService* shortcuts, QWidget* parent)
    : QWidget(parent),
      name_(std::move(name)),
      key_(platform::globalShortcutDefaultsKey(name_)),
      defaults_(defaults),
      shortcuts_(shortcuts) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    title_ = new QLabel(title);
    row->addWidget(title_);
    row->addStretch(1);
    field_ = new QPushButton;
    field_->setObjectName(QStringLiteral("shortcutField"));
    field_->setCheckable(true);
    field_->setMinimumWidth(160);
    // The field has the focus while recording, so its events must be caught before the button acts
    // on them; Space, for one, would click it.
    field_->installEventFilter(this);
    title_->setBuddy(field_);
    connect(field_, &QPushButton::clicked, this, [this] {
        if (recording_)
            stopRecording();
        else
            startRecording();
    });
    row->addWidget(field_);
    clearButton_ = new QToolButton;
    clearButton_->setObjectName(QStringLiteral("clearShortcut"));
    clearButton_->setText(QStringLiteral("\u00d7"));
    clearButton_->setToolTip(platform::localizedText("Remove Shortcut"));
    clearButton_->setAccessibleName(platform::localizedText("Remove Shortcut"));
    clearButton_->setAutoRaise(true);
    connect(clearButton_, &QToolButton::clicked, this, [this] { clear(); });
    row->addWidget(clearButton_);
    render();
}

ShortcutRecorder::~ShortcutRecorder() {
    // Never leave the shortcuts suspended behind a recorder that is gone.
    if (recording_ && shortcuts_)
        shortcuts_->setSuspended(false);
}

std::optional<std::string> ShortcutRecorder::combination() const {
    auto value = defaults_.stringForKey(key_);
    // An empty text counts as no combination, just like a missing one.
    if (value && value->empty())
        return std::nullopt;
    return value;
}

void ShortcutRecorder::startRecording() {
    // Keeps suspending and resuming paired, one of each per recording.
    if (recording_)
        return;
    recording_ = true;
    refused_ = false;
    if (shortcuts_)
        shortcuts_->setSuspended(true);
    // Needed because the filter sees only the keys sent to the field.
    field_->setFocus(Qt::OtherFocusReason);
    render();
}

void ShortcutRecorder::stopRecording() {
    if (!recording_)
        return;
    recording_ = false;
    refused_ = false;
    if (shortcuts_)
        shortcuts_->setSuspended(false);
    render();
}

void ShortcutRecorder::clear() {
    defaults_.removeObject(key_);
    stopRecording();
    // `stopRecording` returns early when nothing is being recorded, as after a click on the clear
    // button, so the field is rendered here too.
    render();
}

// Every path returns true, so the button never acts on a press while recording.
bool ShortcutRecorder::record(const QKeyEvent& event) {
    const int key = event.key();
    // For Ctrl+K the Ctrl press comes first and is passed over; the K press then carries Ctrl
    // among its modifiers.
    if (isModifierKey(key))
        return true;
    // Drops flags such as the keypad's, so that Delete on the keypad still counts as a plain
    // Delete below.
    const Qt::KeyboardModifiers modifiers =
        event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier);
    // Only the bare key cancels; with a modifier, Escape is treated as a combination like any
    // other.
    if (modifiers == Qt::NoModifier && key == Qt::Key_Escape) {
        stopRecording();
        return true;
    }
    if (modifiers == Qt::NoModifier && (key == Qt::Key_Backspace || key == Qt::Key_Delete)) {
        clear();
        return true;
    }
    // Portable text does not depend on the interface language, so it is what gets stored; `render`
    // turns it into the native form.
    const QString sequence = QKeySequence(QKeyCombination(modifiers, static_cast<Qt::Key>(key)))
                                 .toString(QKeySequence::PortableText);
    // Shift alone is not enough: Shift+K is refused, while Ctrl+Shift+K goes on to the parser.
    const bool hasCommandModifier = modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // Only what the shortcut service can grab is stored.
    if (!hasCommandModifier || !platform::X11KeyCombination::parse(sequence.toStdString())) {
        // Recording goes on after a refusal, with a hint in the field, so the person can try again
        // at once.
        refused_ = true;
        QApplication::beep();
        render();
        return true;
    }
    // Stored before recording stops, as the rendering in `stopRecording` reads it back.
    defaults_.set(platform::PropertyValue(sequence.toStdString()), key_);
    stopRecording();
    return true;
}

bool ShortcutRecorder::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && recording_) {
        switch (event->type()) {
            case QEvent::ShortcutOverride:
                // Every key belongs to the recorder while it records, also those of the window's menus.
                event->accept();
                return true;
            case QEvent::KeyPress:
                return record(static_cast<const QKeyEvent&>(*event));
            case QEvent::KeyRelease:
                return true;
            case QEvent::FocusOut:
                stopRecording();
                // Not consumed, so the button still handles its own loss of focus.
                break;
            default:
                break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ShortcutRecorder::hideEvent(QHideEvent* event) {
    // A hidden field gets no keys, so recording ends here and the global shortcuts resume.
    stopRecording();
    QWidget::hideEvent(event);
}

void ShortcutRecorder::render() {
    const auto stored = combination();
    QString shown;
    if (recording_)
        shown = refused_ ? platform::localizedText("Add Ctrl, Alt or Meta")
                         : platform::localizedText("Type Shortcut…");
    else if (stored)
        shown = QKeySequence::fromString(QString::fromStdString(*stored), QKeySequence::PortableText)
                    .toString(QKeySequence::NativeText);
    else
        shown = platform::localizedText("Record Shortcut");
    field_->setText(shown);
    // A click toggles the checkable button by itself; this ties it to `recording_` again, and does
    // not emit `clicked`.
    field_->setChecked(recording_);
    field_->setAccessibleName(title_->text());
    field_->setAccessibleDescription(stored && !recording_ ? shown : QString());
    // Not offered while recording, when a bare Backspace or Delete does the same.
    clearButton_->setVisible(stored.has_value() && !recording_);
}

}  // namespace zavrino
