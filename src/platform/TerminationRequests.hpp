#pragma once

#include <cstdint>
#include <optional>

#include "foundation/Logger.hpp"
#include "platform/ApplicationDelegate.hpp"

namespace zavrino::platform {

/// The bookkeeping of quit requests that every `Application` shares: asks the delegate, tracks the
/// requests it answered `later` and takes exactly one reply for each, and tells the reason of the
/// request being answered. Knows nothing of event loops: the caller quits when told to.
/// Main thread only.
class TerminationRequests {
  public:
    enum class Outcome {
        keepRunning,    ///< the delegate cancelled
        awaitingReply,  ///< the delegate answered later; a reply will come
        terminateNow,   ///< there is no delegate to ask
    };

    explicit TerminationRequests(Logger logger);

    /// The delegate asked from now on; none quits at every request.
    void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }

    /// Asks the delegate about a request with `reason` (none for a plain request). The delegate may
    /// run a nested event loop meanwhile and a further request may arrive inside it; each is asked on
    /// its own and sees its own reason.
    Outcome request(std::optional<std::uint32_t> reason);

    /// The reason of the request the delegate is answering now; none outside one.
    std::optional<std::uint32_t> currentReason() const { return current_; }

    /// The delegate's reply to a request it answered later. True when the application should quit
    /// now. A reply with no request awaiting one is ignored (and logged) and answers false.
    bool reply(bool shouldTerminate);

    /// Requests answered later and not replied to yet.
    int awaitingReplies() const { return awaiting_; }

  private:
    Logger logger_;
    ApplicationDelegate* delegate_ = nullptr;
    std::optional<std::uint32_t> current_;
    int awaiting_ = 0;
};

}  // namespace zavrino::platform
