#pragma once

#include <functional>
#include <memory>

#include "app/shell/AppDelegate.hpp"

namespace zavrino {

/// The application's entry: makes the one `AppDelegate` before launching and keeps it for the life of
/// the process, and declares the settings scene over the delegate's models. The settings window lives
/// in a library above the shell, so the program hands in how the scene is made.
///
/// Used only on the main executor's thread.
class ZavrinoApp {
  public:
    /// Builds the delegate and everything it owns. In a second instance of the application the
    /// environment's exit function has been called by the time this returns, and there is no delegate.
    /// Declares the settings scene for the delegate's models; answers how the scene opens its window.
    using SettingsSceneFactory = std::function<std::function<void()>(AppDelegate&)>;

    explicit ZavrinoApp(AppDelegate::Environment environment, SettingsSceneFactory makeSettingsScene = {});

    /// The delegate; none in a second instance.
    const std::shared_ptr<AppDelegate>& appDelegate() const { return appDelegate_; }

  private:
    std::shared_ptr<AppDelegate> appDelegate_;
};

}  // namespace zavrino
