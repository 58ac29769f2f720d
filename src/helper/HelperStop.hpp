#pragma once

#include <functional>
#include <thread>

#include "foundation/Logger.hpp"
#include "helper/HelperPower.hpp"
#include "helper/runtime/CancellationToken.hpp"

namespace zavrino {

/// The daemon's stop, run on the thread that took the stop signal: it stops serving, then ends any
/// lease held and restores system sleep, within a time limit. Left with its lease held, system sleep
/// would stay disabled until the next start; past the limit the process exits anyway with a failure
/// status, its marker left for that start's recovery (as after a kill, which nothing can catch).
///
/// The limit is watched from a thread of its own. Where none can be started (the unit's task limit is
/// reached), the stop goes on all the same on the stopping thread, watched only by the service manager's
/// stop time, and the log says so: a stop never fails for want of a thread. Where the restore needs a
/// process that cannot start, it fails as any restore does: logged, with the marker left.
class HelperStop {
  public:
    /// From the stop signal to the exit, at most: room for an operation still running and then the
    /// restore (a pmset run of up to 4 s and a verification of about 3 s), within the 10 s a stop may take.
    static constexpr double kLimit = 9;

    /// Starts `work` on a thread of its own; throws `std::system_error` when none can be started, as
    /// `std::thread` does.
    using ThreadStart = std::function<std::thread(std::function<void()> work)>;
    /// Blocks for the given seconds of continuous time; throws `runtime::CancellationError` as soon as
    /// the token is cancelled.
    using Wait = std::function<void(double seconds, const CancellationToken& cancellation)>;

    struct Options {
        /// Default: a `std::thread`.
        ThreadStart start;
        /// Default: on CLOCK_BOOTTIME, which counts system sleep.
        Wait wait;
        /// Ends the process once the limit has passed. Default: exits at once with a failure status.
        std::function<void()> expire;
    };

    explicit HelperStop(platform::Logger logger, Options options = {});

    /// Calls `endServing` (which stops taking calls and ends what runs), then releases any lease through
    /// `power` and restores the setting; returns when that has ended, whether or not it succeeded.
    void run(const std::function<void()>& endServing, HelperPower& power) const;

  private:
    platform::Logger logger_;
    Options options_;
};

}  // namespace zavrino
