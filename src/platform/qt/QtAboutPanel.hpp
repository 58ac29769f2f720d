#pragma once

#include <memory>

#include "foundation/BundleInfo.hpp"
#include "platform/AboutPanel.hpp"

class QMessageBox;

namespace zavrino::platform {

/// The standard About panel as a small Qt window: the application's icon (its windows' icon), its name,
/// its version and build from the bundle's information, and its copyright line when the bundle has
/// one, with a Close button that Return and Escape press too. Not modal; showing it again brings the
/// same window to the front. Needs a QApplication; main thread only.
class QtAboutPanel final : public AboutPanel {
  public:
    explicit QtAboutPanel(BundleInfo bundle);
    ~QtAboutPanel() override;

    void show(const AboutPanelOptions& options) override;

    /// The panel's window once it was shown.
    QMessageBox* window() const { return window_.get(); }

  private:
    BundleInfo bundle_;
    std::unique_ptr<QMessageBox> window_;
};

}  // namespace zavrino::platform
