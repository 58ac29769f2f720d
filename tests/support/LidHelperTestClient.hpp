#pragma once

#include <cstdint>
#include <string>

#include "foundation/Paths.hpp"
#include "platform/xpc/XpcConnection.hpp"

namespace zavrino::testing {

/// The application's end of the daemon's interface, as a test drives it: each call opens its own
/// connection to the daemon's Mach service on the machine under `paths`, accepts the daemon only when it
/// is signed by the machine's anchor as the lid helper of the team, and waits for the one reply.
/// A call that gets no reply throws `platform::XpcError`; a reply of the wrong shape throws
/// std::runtime_error. Thread-safe.
class LidHelperTestClient {
  public:
    struct PowerStatus {
        std::string activeSession;
        std::string stoppedSession;
        bool cleanupPending = false;
        std::string lastStopReason;

        bool operator==(const PowerStatus&) const = default;
    };
    struct Health {
        std::int64_t protocolVersion = 0;
        std::int64_t effectiveUserID = -1;
        std::string deployment;
    };

    explicit LidHelperTestClient(const platform::Paths& paths, double timeoutSeconds = 10);

    std::string applyLease(const std::string& body) const;
    std::string stopLease(const std::string& session) const;
    PowerStatus powerStatus() const;
    Health checkStatus(double timeoutSeconds) const;

  private:
    platform::XpcConnection connection_;
    double timeout_;
};

}  // namespace zavrino::testing
