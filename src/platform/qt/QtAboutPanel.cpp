#include "platform/qt/QtAboutPanel.hpp"

#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QSize>
#include <QString>

#include <string>
#include <utility>

#include "foundation/Localized.hpp"

namespace zavrino::platform {

namespace {
constexpr int kIconSize = 64;
}  // namespace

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
        window_->setWindowModality(Qt::NonModal);
        // A message box closes only through a button it has (the window manager's close included):
        // one button that Return and Escape both press.
        QPushButton* close = window_->addButton(QMessageBox::Close);
        close->setObjectName(QStringLiteral("closeButton"));
        // Its title alone: the style's stock picture would sit glued to it.
        close->setIcon(QIcon());
        window_->setDefaultButton(close);
        window_->setEscapeButton(close);
    }
    // The application's own icon, as its windows carry it; none when it has none.
    const QIcon icon = QGuiApplication::windowIcon();
    if (icon.isNull())
        window_->setIcon(QMessageBox::NoIcon);
    else
        window_->setIconPixmap(icon.pixmap(QSize(kIconSize, kIconSize), window_->devicePixelRatio()));
    window_->setWindowTitle(QString::fromStdString(name));
    window_->setText(QString::fromStdString(name));
    window_->setInformativeText(QString::fromStdString(details));
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace zavrino::platform
