#pragma once

#include "platform/AlertPresenter.hpp"

namespace zavrino::platform {

/// Shows alerts as Qt message boxes, in front of other applications' windows, and runs them in a
/// nested event loop. The buttons keep the order they were given in, from left to right. Closing the
/// box without a button chooses the Escape button (else the default, else the first).
/// Needs a QApplication; main thread only.
class QtAlertPresenter final : public AlertPresenter {
  public:
    std::size_t runModal(const Alert& alert) override;
};

}  // namespace zavrino::platform
