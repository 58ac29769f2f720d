/*
 * Hands out tokens counting up from 1 and keeps each open activity's reason in a map, so the end
 * can be logged with it.
 */
#include "platform/LoggedProcessActivities.hpp"

#include <utility>

namespace zavrino::platform {

LoggedProcessActivities::LoggedProcessActivities(Logger logger) : logger_(std::move(logger)) {}

ProcessActivities::Token LoggedProcessActivities::beginActivity(Options options, const std::string& reason) {
    const Token token = next_++;
    active_.emplace(token, reason);
    logger_.debug("Activity %llu began options=0x%08llx reason=%s", token, options, reason);
    return token;
}

void LoggedProcessActivities::endActivity(Token token) {
    // An unknown or already ended token is ignored without a log line.
    const auto found = active_.find(token);
    if (found == active_.end())
        return;
    logger_.debug("Activity %llu ended reason=%s", token, found->second);
    active_.erase(found);
}

}  // namespace zavrino::platform
