#include "app/settings/SettingsScene.hpp"

#include "app/settings/SettingsView.hpp"

namespace zavrino {

SettingsScene::SettingsScene(SettingsEnvironment environment) : environment_(std::move(environment)) {}

SettingsScene::~SettingsScene() {
    delete window_.data();
}

void SettingsScene::open() {
    if (!window_) {
        window_ = new SettingsView(environment_);
        SettingsView* window = window_;
        connect(window, &SettingsView::closed, this, [this, window] {
            // Forgotten at once, so that an opening before the deletion builds a fresh window.
            if (window_ == window)
                window_ = nullptr;
            window->deleteLater();
        });
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace zavrino
