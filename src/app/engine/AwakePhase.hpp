#pragma once

namespace zavrino {

/// What the session controller is doing.
enum class AwakePhase {
    /// No session: also after a refused start and after every stop.
    inactive,
    /// A session holds its power assertions.
    active,
    /// A session exists but the Mac is going to sleep or asleep; its assertions are released.
    suspended,
    /// The last activation or release of power assertions failed.
    failed,
};

}  // namespace zavrino
