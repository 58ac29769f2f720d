#pragma once

#include <functional>
#include <memory>

#include "common/PowerEnvironment.hpp"
#include "foundation/Logger.hpp"
#include "foundation/Paths.hpp"
#include "helper/LidPowerEngine.hpp"
#include "helper/PowerOperation.hpp"
#include "helper/SystemPower.hpp"
#include "helper/runtime/CancellationToken.hpp"
#include "helper/runtime/SerialOperationQueue.hpp"
#include "runtime/Date.hpp"

namespace zavrino {

/// Runs every operation of the daemon (apply, stop and status for clients; start-up recovery and
/// maintenance for itself) one at a time, in the order they arrive, each to its end, through one serial
/// queue. Before the first operation of the process, whatever its kind, it restores a system sleep
/// setting that an earlier run left disabled (the owed-restore marker says so).
///
/// A status request shows another user's lease only as being there, under a session identifier that
/// stands for no session (all zeros), and nothing of a lease of another user that has ended: a session
/// identifier is not given to a user who has no business with it.
///
/// Thread-safe: `perform` may be called from any number of threads at once; it blocks its caller until
/// the operation has run. The engine and the system layer are touched only inside operations.
class HelperPower {
  public:
    /// The identifier that stands for another user's session in a status reply.
    static constexpr char kOtherUsersSession[] = "00000000-0000-0000-0000-000000000000";

    /// What an apply and a maintenance tick read, in this order.
    struct Readings {
        /// Seconds of continuous time (since boot, counting sleep).
        std::function<double()> continuousTime;
        std::function<Date()> now;
        std::function<PowerEnvironment()> powerEnvironment;
    };

    HelperPower(std::unique_ptr<LidPowerEngine> engine, Readings readings,
                std::shared_ptr<platform::LogSink> logSink = nullptr);

    /// The daemon's: a `SystemPower` on the machine of `paths` (the simulated one under a platform root,
    /// else this Linux system, whose setting the bundle's pmset beside this program changes) under an
    /// engine with the continuous clock and the 0.1 s verification wait (cancelled by
    /// `options.cancellation`), reading the machine's power sources and thermal state.
    static std::unique_ptr<HelperPower> forMachine(const platform::Paths& paths,
                                                   SystemPower::Options options);
    static std::unique_ptr<HelperPower> forMachine(const platform::Paths& paths);

    /// Waits for the operation's turn and runs it; the reply functions are called from inside it and must
    /// not throw. Throws `runtime::CancellationError`, without running anything or replying, only when
    /// `cancellation` has fired by the time the turn comes.
    void perform(PowerOperation operation, const CancellationToken& cancellation = {});

    /// The queue, for watching how many callers wait.
    const SerialOperationQueue& operations() const { return operations_; }
    /// Only while no operation runs.
    const LidPowerEngine& engine() const { return *engine_; }

  private:
    void run(PowerOperation& operation);
    void recoverAtStartup();
    void apply(const PowerOperation::Apply& operation);
    void stop(const PowerOperation::Stop& operation);
    void status(const PowerOperation::Status& operation) const;
    void maintain();
    void release();

    SerialOperationQueue operations_;
    bool recovered_ = false;
    std::unique_ptr<LidPowerEngine> engine_;
    Readings readings_;
    platform::Logger logger_;
};

}  // namespace zavrino
