#pragma once

#include <QObject>
#include <QPointer>

#include "app/settings/SettingsEnvironment.hpp"
#include "app/settings/SettingsView.hpp"

namespace zavrino {

/// The settings scene: at most one settings window per process. Opening builds the window the first
/// time, or after it was closed, and shows it; opening while it is shown brings it to the front.
/// Closing discards the window and its content, so the next opening starts on General with fresh
/// view states; nothing needs saving, as every control has written through already.
/// Main thread only.
class SettingsScene final : public QObject {
    Q_OBJECT

  public:
    explicit SettingsScene(SettingsEnvironment environment);
    ~SettingsScene() override;

    /// Shows the window (building it when there is none) and makes it the active window.
    void open();
    /// The window while one exists.
    SettingsView* window() const { return window_; }

  private:
    SettingsEnvironment environment_;
    QPointer<SettingsView> window_;
};

}  // namespace zavrino
