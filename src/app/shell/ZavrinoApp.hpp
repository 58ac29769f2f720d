#pragma once

#include <memory>

#include "app/shell/AppDelegate.hpp"

namespace zavrino {

/// The application's entry: makes the one `AppDelegate` before launching and keeps it for the life of
/// the process. The settings scene, built from the delegate's preferences, session controller,
/// stop notifications and updater, is declared here once the settings window exists.
///
/// Used only on the main executor's thread.
class ZavrinoApp {
  public:
    /// Builds the delegate and everything it owns. In a second instance of the application the
    /// environment's exit function has been called by the time this returns, and there is no delegate.
    explicit ZavrinoApp(AppDelegate::Environment environment);

    /// The delegate; none in a second instance.
    const std::shared_ptr<AppDelegate>& appDelegate() const { return appDelegate_; }

  private:
    std::shared_ptr<AppDelegate> appDelegate_;
};

}  // namespace zavrino
