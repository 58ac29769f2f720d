/*
 * Keeps a map from assertion type to held identifier in step with one session and mode. Activation
 * first drops what belongs to another session, then creates the missing types, then prunes the
 * surplus ones, and records the session last. All releasing goes through one helper that removes
 * an entry only on success and returns failures as text; its callers throw them as CleanupError,
 * except the destructor, which drops them.
 */
#include "app/engine/PowerAssertionService.hpp"

#include <cmath>
#include <vector>

#include "app/engine/PowerAssertionError.hpp"
#include "foundation/Localized.hpp"

namespace zavrino {

namespace {

std::string joinLines(const std::vector<std::string>& messages) {
    std::string text;
    for (const auto& message : messages) {
        if (!text.empty())
            text.push_back('\n');
        text.append(message);
    }
    return text;
}

// The system type is in both lists, so holding off display sleep never comes without holding off
// system sleep. The order here is also the order of creation and of the identifiers in the log.
std::vector<std::string> typesOf(AwakeMode mode) {
    if (mode == AwakeMode::system)
        return {PowerAssertionService::kSystemSleepType};
    return {PowerAssertionService::kSystemSleepType, PowerAssertionService::kDisplaySleepType};
}

}  // namespace

PowerAssertionService::CleanupError::CleanupError(std::vector<std::string> messages)
    : Error(joinLines(messages)), messages_(std::move(messages)) {}

PowerAssertionService::PowerAssertionService(std::shared_ptr<PowerAssertionAPI> api, platform::Logger logger)
    : api_(std::move(api)), logger_(std::move(logger)) {}

PowerAssertionService::~PowerAssertionService() {
    sessionID_.reset();
    try {
        // An empty keep set matches no type, so everything held is released.
        release({});
    } catch (...) {
        // Nothing may escape a destructor; the failures have been logged.
    }
}

bool PowerAssertionService::activate(const KeepAwakeSession& session, AwakeMode mode, double now) {
    // The time-out is the time left, rounded up to whole seconds, so the machine never drops an
    // assertion before the session ends; 0 (no time-out) for an indefinite session.
    double timeout = 0;
    if (session.deadline) {
        // The negated comparison also treats a NaN on either side as expired.
        if (!(now < *session.deadline)) {
            sessionID_.reset();
            auto failures = release({});
            if (!failures.empty())
                throw CleanupError(std::move(failures));
            return false;
        }
        // The difference is positive here, so the result is at least 1 and cannot turn into the 0
        // that means no time-out; 60.2 seconds left become 61.
        timeout = std::ceil(*session.deadline - now);
    }

    // An empty sessionID_ differs from every session too, so leftovers of a failed release are
    // tried again here. Otherwise the loop below would count them as held, under the old session's
    // name and time-out.
    if (sessionID_ != session.id) {
        sessionID_.reset();
        auto failures = release({});
        if (!failures.empty())
            throw CleanupError(std::move(failures));
    }

    const auto types = typesOf(mode);
    const std::string name = "Zavrino " + session.id.toString();
    for (const auto& type : types) {
        // A type already held keeps its identifier and the time-out it was created with.
        if (assertions_.count(type) != 0)
            continue;
        PowerAssertionAPI::AssertionID id = 0;
        try {
            id = api_->createAssertion(type, name, timeout);
        } catch (const PowerAssertionError& error) {
            // Does not return, so the emplace below runs only with an identifier that was really
            // created.
            failAndReleaseEverything({error.description()});
        }
        assertions_.emplace(type, id);
    }

    // Going from both types to the system type alone releases just the display assertion; the
    // system one was skipped above and stays held without a gap.
    auto pruningFailures = release(std::set<std::string>(types.begin(), types.end()));
    if (!pruningFailures.empty())
        failAndReleaseEverything({joinLines(pruningFailures)});

    sessionID_ = session.id;
    std::string held = "[";
    for (const auto& type : types) {
        if (held.size() > 1)
            held.append(", ");
        // The lookup cannot miss: the creation loop left an entry for every wanted type, and
        // pruning kept them.
        held.append(std::to_string(assertions_.at(type)));
    }
    held.push_back(']');
    logger_.info("Activated session=%s assertions=%s mode=%s", platform::privateArg(session.id.toString()),
                 held, toString(mode));
    return true;
}

// Puts the original failure first and the release failures after it. An assertion that failed to
// be pruned is tried once more here, so it can be reported twice.
void PowerAssertionService::failAndReleaseEverything(std::vector<std::string> messages) {
    sessionID_.reset();
    for (auto& failure : release({}))
        messages.push_back(std::move(failure));
    throw CleanupError(std::move(messages));
}

void PowerAssertionService::releaseAll() {
    sessionID_.reset();
    auto failures = release({});
    if (!failures.empty())
        throw CleanupError(std::move(failures));
}

// Carries on after a failure, so one refused release does not leave the others held. The loop
// advances by hand because erasing an entry invalidates its iterator.
std::vector<std::string> PowerAssertionService::release(const std::set<std::string>& keep) {
    std::vector<std::string> failures;
    for (auto it = assertions_.begin(); it != assertions_.end();) {
        if (keep.count(it->first) != 0) {
            ++it;
            continue;
        }
        const auto id = it->second;
        const auto status = api_->releaseAssertion(id);
        if (status == 0) {
            it = assertions_.erase(it);
            logger_.info("Released assertion=%u", id);
            continue;
        }
        // The entry stays, so the next release tries this assertion again.
        PowerAssertionError error(
            localizedFormat("Release power assertion (%u)",
                            "Technical error context. The placeholder is an assertion ID.", id),
            status);
        failures.push_back(error.description());
        logger_.error("%s", error.description());
        ++it;
    }
    return failures;
}

}  // namespace zavrino
