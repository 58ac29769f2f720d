#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/engine/AwakeMode.hpp"
#include "app/engine/KeepAwakeSession.hpp"
#include "app/engine/PowerAssertionAPI.hpp"
#include "foundation/Logger.hpp"
#include "runtime/Error.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {

/// Holds the power assertions of the running keep-awake session: one against idle system sleep and,
/// in `systemAndDisplay` mode, one against idle display sleep. Each is named "Zavrino <session id>" and
/// carries the session's remaining time as its time-out, so the machine drops it even if the application
/// hangs. Everything held is released when the service is destroyed.
///
/// Used only on the main executor's thread (by the session controller, which owns it and destroys it
/// there too).
class PowerAssertionService {
  public:
    /// Assertions that could not be taken or released. Described as its messages, one per line.
    class CleanupError : public Error {
      public:
        explicit CleanupError(std::vector<std::string> messages);
        const std::vector<std::string>& messages() const { return messages_; }

      private:
        std::vector<std::string> messages_;
    };

    static constexpr const char* kSystemSleepType = "PreventUserIdleSystemSleep";
    static constexpr const char* kDisplaySleepType = "PreventUserIdleDisplaySleep";

    explicit PowerAssertionService(std::shared_ptr<PowerAssertionAPI> api,
                                   platform::Logger logger = platform::Logger("com.quillmarsh.zavrino",
                                                                              "PowerAssertions"));
    /// Releases every held assertion; failures are only logged.
    ~PowerAssertionService();
    PowerAssertionService(const PowerAssertionService&) = delete;
    PowerAssertionService& operator=(const PowerAssertionService&) = delete;

    /// Takes, or brings up to date, the assertions of `session` in `mode`; `now` is the continuous-clock
    /// instant the session's deadline is measured against. Answers false, with nothing held any more,
    /// when the deadline is not after `now`. For the session already held only missing types are taken
    /// and surplus ones released; another session's assertions are released first. Throws CleanupError
    /// when an assertion could not be taken or released; after a failed creation or pruning nothing
    /// stays held but what could not be released.
    bool activate(const KeepAwakeSession& session, AwakeMode mode, double now);

    /// Forgets the session and releases every held assertion. Throws CleanupError with the failures;
    /// an assertion that could not be released stays held, and the next release tries it again.
    void releaseAll();

    /// The held assertions by type.
    const std::map<std::string, PowerAssertionAPI::AssertionID>& assertions() const { return assertions_; }
    /// The session the held assertions belong to, once fully activated.
    const std::optional<Uuid>& sessionID() const { return sessionID_; }

  private:
    /// Releases every held assertion whose type is not in `keep`; answers the failures' descriptions.
    std::vector<std::string> release(const std::set<std::string>& keep);
    [[noreturn]] void failAndReleaseEverything(std::vector<std::string> messages);

    std::shared_ptr<PowerAssertionAPI> api_;
    platform::Logger logger_;
    std::map<std::string, PowerAssertionAPI::AssertionID> assertions_;
    std::optional<Uuid> sessionID_;
};

}  // namespace zavrino
