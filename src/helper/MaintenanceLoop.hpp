#pragma once

#include <functional>
#include <thread>

#include "helper/HelperPower.hpp"
#include "helper/runtime/CancellationSource.hpp"
#include "helper/runtime/CancellationToken.hpp"

namespace zavrino {

/// The daemon's background work, on a thread of its own: the start-up recovery first, then a
/// maintenance operation 5 s of continuous time after the previous one ended (an operation that waits
/// in the queue behind clients' operations starts later by that wait).
///
/// In the daemon it lives as long as the process. Destroying it cancels the wait (and a turn in the
/// queue not yet begun) and joins the thread; an operation that has begun runs to its end first.
class MaintenanceLoop {
  public:
    static constexpr double kPeriod = 5;

    /// Blocks for the given seconds of continuous time; throws `runtime::CancellationError` as soon as
    /// the token is cancelled.
    using Wait = std::function<void(double seconds, const CancellationToken& cancellation)>;

    /// Starts the thread. `power` must outlive the loop.
    explicit MaintenanceLoop(HelperPower& power, Wait wait = continuousWait);
    ~MaintenanceLoop();
    MaintenanceLoop(const MaintenanceLoop&) = delete;
    MaintenanceLoop& operator=(const MaintenanceLoop&) = delete;

    /// The daemon's wait: on CLOCK_BOOTTIME, which counts system sleep.
    static void continuousWait(double seconds, const CancellationToken& cancellation);

  private:
    void loop();

    HelperPower& power_;
    Wait wait_;
    CancellationSource cancellation_;
    std::thread thread_;
};

}  // namespace zavrino
