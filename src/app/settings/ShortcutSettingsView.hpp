#pragma once

#include <QWidget>

#include "app/settings/SettingsEnvironment.hpp"

namespace zavrino {

class ShortcutRecorder;

/// The Shortcuts tab: the recorder of the one global shortcut, "Toggle Zavrino", which starts or
/// stops keep-awake from any application. The combination lives in the user defaults, where the
/// application's shortcut service reads it; the tab keeps no copy. Main thread only.
class ShortcutSettingsView final : public QWidget {
    Q_OBJECT

  public:
    explicit ShortcutSettingsView(const SettingsEnvironment& environment, QWidget* parent = nullptr);

    ShortcutRecorder& recorder() const { return *recorder_; }

  private:
    ShortcutRecorder* recorder_ = nullptr;
};

}  // namespace zavrino
