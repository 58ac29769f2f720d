#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "foundation/NoticeSubscription.hpp"

namespace zavrino::platform {

/// What the workspace announces about the machine as a whole.
enum class WorkspaceNotice { willSleep, didWake, willPowerOff };

/// The case name: "willSleep", "didWake" or "willPowerOff".
std::string_view toString(WorkspaceNotice notice);
/// The notice whose case name is exactly `text`, or none.
std::optional<WorkspaceNotice> workspaceNoticeFromString(std::string_view text);

/// The workspace's notices: the machine is about to sleep, has woken, or is about to power off
/// (shut down, restart or log out).
class WorkspaceNotices {
  public:
    using Handler = std::function<void(WorkspaceNotice)>;

    virtual ~WorkspaceNotices() = default;

    /// Calls `onNotice` with every notice posted from now on, one at a time and in the order they
    /// were posted, on a thread of the notices' own, until the subscription is destroyed. A handler
    /// that touches main-thread state posts its work to the main executor. None when notices are
    /// unavailable on this machine.
    virtual std::unique_ptr<NoticeSubscription> observe(Handler onNotice) = 0;
};

}  // namespace zavrino::platform
