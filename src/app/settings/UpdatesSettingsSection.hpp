#pragma once

#include <memory>

#include "app/shell/AppUpdater.hpp"
#include "foundation/BundleInfo.hpp"
#include "foundation/Calendar.hpp"
#include "platform/qt/FormSection.hpp"
#include "runtime/RenderTracking.hpp"

class QLabel;
class QPushButton;

namespace zavrino {

namespace platform {
class Switch;
}

/// The General tab's "Updates" section: the running version and build, the check button (which
/// resumes a postponed installation instead while one waits), the automatic-checks switch and a
/// footer that says when the last check was or why updates are unavailable. Follows the updater's
/// observable state; holds no state of its own. Object names for tests: "version", "build",
/// "checkForUpdates", "automaticallyCheckForUpdates". Main thread only.
class UpdatesSettingsSection final : public platform::FormSection {
    Q_OBJECT

  public:
    UpdatesSettingsSection(std::shared_ptr<AppUpdater> updater, const platform::BundleInfo& info,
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
    platform::Switch* automaticChecks_ = nullptr;
    runtime::RenderTracking rendering_;
};

}  // namespace zavrino
