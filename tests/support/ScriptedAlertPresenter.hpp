#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/AlertPresenter.hpp"

namespace zavrino::platform {

/// An alert presenter for tests: records every alert and answers with the next scripted choice.
/// A choice is a button title, or a function run while the alert is "up" (to act as the person
/// or the system would meanwhile) that answers the index. An alert with no scripted choice left
/// is a test failure: it throws std::logic_error.
class ScriptedAlertPresenter final : public AlertPresenter {
  public:
    void choose(std::string buttonTitle);
    void respond(std::function<std::size_t(const Alert&)> responder);

    std::size_t runModal(const Alert& alert) override;

    const std::vector<Alert>& shown() const { return shown_; }
    std::size_t pendingChoices() const { return script_.size(); }

  private:
    std::deque<std::function<std::size_t(const Alert&)>> script_;
    std::vector<Alert> shown_;
};

}  // namespace zavrino::platform
