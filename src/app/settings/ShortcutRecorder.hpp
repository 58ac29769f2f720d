#pragma once

#include <optional>
#include <string>

#include <QWidget>

#include "foundation/UserDefaults.hpp"
#include "platform/GlobalShortcutService.hpp"

class QKeyEvent;
class QLabel;
class QPushButton;
class QToolButton;

namespace zavrino {

/// Records the key combination of one global shortcut: a click on the field starts recording, and
/// the first key pressed with Ctrl, Alt or Meta (Shift may join them) becomes the combination. It is
/// stored at once in the user defaults under the shortcut service's key for the name, as portable
/// key-sequence text ("Ctrl+Alt+K"); the clear button (or Backspace while recording) removes it. A key
/// without Ctrl, Alt or Meta is refused, since grabbed system-wide it would swallow plain typing;
/// Escape, or leaving the field, ends recording and keeps what was stored.
///
/// While it records, the shortcut service holds no combination, so that pressing the current one
/// records it instead of acting on it. Main thread only; the defaults and the service (when given)
/// must outlive the recorder.
class ShortcutRecorder final : public QWidget {
    Q_OBJECT

  public:
    ShortcutRecorder(const QString& title, std::string name, platform::UserDefaults& defaults,
                     platform::GlobalShortcutService* shortcuts, QWidget* parent = nullptr);
    ~ShortcutRecorder() override;

    /// The stored combination's text, if any.
    std::optional<std::string> combination() const;
    bool isRecording() const { return recording_; }

    void startRecording();
    /// Ends recording without changing the stored combination.
    void stopRecording();
    /// Removes the stored combination.
    void clear();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    /// Takes one key press while recording; true when it was used.
    bool record(const QKeyEvent& event);
    void render();

    std::string name_;
    std::string key_;
    platform::UserDefaults& defaults_;
    platform::GlobalShortcutService* shortcuts_;
    bool recording_ = false;
    bool refused_ = false;

    QLabel* title_ = nullptr;
    QPushButton* field_ = nullptr;
    QToolButton* clearButton_ = nullptr;
};

}  // namespace zavrino
