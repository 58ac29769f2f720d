#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/AboutPanel.hpp"
#include "platform/AlertPresenter.hpp"
#include "platform/UrlOpener.hpp"

namespace zavrino {

/// What the status menu reaches outside the session controller and the preferences.
/// Every member may be left empty: the action that needs it then does nothing.
struct StatusMenuServices {
    /// Shows the stop-details and error-details alerts.
    std::shared_ptr<platform::AlertPresenter> alerts;
    /// Opens the support web page.
    std::shared_ptr<platform::UrlOpener> urlOpener;
    /// The standard About panel.
    std::shared_ptr<platform::AboutPanel> aboutPanel;
    /// Brings the application to the front, ignoring other applications (before an alert or the
    /// About panel).
    std::function<void()> activateIgnoringOtherApps;
    /// The application's quit request; the application delegate decides whether and when it quits.
    std::function<void()> terminate;
    /// The application bundle's preferred localizations, best first ("en", "zh-Hant"…); chooses the
    /// language folder of the support page. The application passes
    /// `platform::preferredLocalizations(<its bundle's information>, platform::qtUserLanguages())`.
    std::function<std::vector<std::string>()> preferredLocalizations;
};

}  // namespace zavrino
