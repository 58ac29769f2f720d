/*
 * Answers modal alerts from a queue of scripted responders; a button title becomes a responder
 * that looks up its index only when the alert runs.
 */
#include "ScriptedAlertPresenter.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace zavrino::platform {

void ScriptedAlertPresenter::choose(std::string buttonTitle) {
    script_.push_back([title = std::move(buttonTitle)](const Alert& alert) {
        auto found = std::find(alert.buttons.begin(), alert.buttons.end(), title);
        if (found == alert.buttons.end())
            throw std::logic_error("alert \"" + alert.message + "\" has no button \"" + title + "\"");
        return static_cast<std::size_t>(found - alert.buttons.begin());
    });
}

void ScriptedAlertPresenter::respond(std::function<std::size_t(const Alert&)> responder) {
    script_.push_back(std::move(responder));
}

std::size_t ScriptedAlertPresenter::runModal(const Alert& alert) {
    shown_.push_back(alert);
    if (script_.empty())
        throw std::logic_error("unexpected alert \"" + alert.message + "\"");
    // Taken off the queue before it is called, so a responder that runs another alert meanwhile
    // gets the next choice and not itself again.
    auto next = std::move(script_.front());
    script_.pop_front();
    return next(alert);
}

}  // namespace zavrino::platform
