#pragma once

#include <memory>

#include <QGroupBox>

#include "app/settings/RenderTracking.hpp"
#include "app/shell/AppUpdater.hpp"
#include "foundation/BundleInfo.hpp"
#include "foundation/Calendar.hpp"

class QCheckBox;
class QLabel;
class QPushButton;

namespace zavrino {

/// The General tab's "Updates" section: the running version and build, the check button (which
/// resumes a postponed installation instead while one waits), the automatic-checks switch and a
/// footer that says when the last check was or why updates are unavailable. Follows the updater's
/// observable state while it exists; holds no state of its own. Main thread only.
class UpdatesSettingsSection final : public QWidget {
    Q_OBJECT

  public:
    UpdatesSettingsSection(std::shared_ptr<AppUpdater> updater, const platform::BundleInfo& info,
                           runtime::Executor& executor,
                           platform::Calendar calendar = platform::Calendar::current(),
                           QWidget* parent = nullptr);

    /// "—" for a key that is missing or whose value is not text.
    static QString bundleText(const platform::BundleInfo& info, const char* key);

  private:
    void render();
    void changeAutomaticChecks(bool enabled);

    std::shared_ptr<AppUpdater> updater_;
    platform::Calendar calendar_;
    QLabel* version_ = nullptr;
    QLabel* build_ = nullptr;
    QPushButton* checkButton_ = nullptr;
    QCheckBox* automaticChecks_ = nullptr;
    QLabel* footer_ = nullptr;
    RenderTracking rendering_;
};

}  // namespace zavrino
