#pragma once

#include <map>
#include <string>

#include "foundation/Logger.hpp"
#include "platform/ProcessActivities.hpp"

namespace zavrino::platform {

/// Process activities where nothing throttles a background process: the scheduler gives a menu-bar
/// program's timers their time whatever it does. So an activity is only kept track of: its beginning
/// and its end are logged at debug level, with the reason it was begun with.
///
/// Used on the main thread only.
class LoggedProcessActivities final : public ProcessActivities {
  public:
    explicit LoggedProcessActivities(Logger logger);

    Token beginActivity(Options options, const std::string& reason) override;
    void endActivity(Token token) override;

    /// The activities begun and not yet ended.
    std::size_t activeCount() const { return active_.size(); }

  private:
    Logger logger_;
    std::map<Token, std::string> active_;
    Token next_ = 1;
};

}  // namespace zavrino::platform
