#include "platform/qt/QtAboutPanel.hpp"

#include <QMessageBox>
#include <QString>

#include <string>
#include <utility>

#include "foundation/Localized.hpp"

namespace zavrino::platform {

QtAboutPanel::QtAboutPanel(BundleInfo bundle) : bundle_(std::move(bundle)) {}

QtAboutPanel::~QtAboutPanel() = default;

void QtAboutPanel::show(const AboutPanelOptions& options) {
    const std::string name = options.applicationName.value_or(bundle_.string("CFBundleName").value_or(""));
    const std::string version = bundle_.string("CFBundleShortVersionString").value_or("");
    const std::string build = bundle_.string("CFBundleVersion").value_or("");

    std::string details;
    if (!version.empty() && !build.empty())
        details =
            localizedFormat("Version %@ (%@)", "About panel: the version and the build", version, build);
    else if (!version.empty() || !build.empty())
        details =
            localizedFormat("Version %@", "About panel: the version", version.empty() ? build : version);
    if (const auto copyright = bundle_.string("NSHumanReadableCopyright"))
        details += (details.empty() ? "" : "\n") + *copyright;

    if (!window_) {
        window_ = std::make_unique<QMessageBox>();
        window_->setObjectName(QStringLiteral("aboutPanel"));
        window_->setIcon(QMessageBox::NoIcon);
        window_->setStandardButtons(QMessageBox::NoButton);
        window_->setWindowModality(Qt::NonModal);
    }
    window_->setWindowTitle(QString::fromStdString(name));
    window_->setText(QString::fromStdString(name));
    window_->setInformativeText(QString::fromStdString(details));
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace zavrino::platform
