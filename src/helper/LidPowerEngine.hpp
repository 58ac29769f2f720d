#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/LidLease.hpp"
#include "common/PowerEnvironment.hpp"
#include "foundation/Logger.hpp"
#include "helper/LidPowerError.hpp"
#include "helper/LidPowerSystem.hpp"
#include "helper/runtime/CancellationToken.hpp"
#include "runtime/Date.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {

/// The daemon's lease state machine. It holds at most one lease; for a new one it writes the
/// owed-restore marker, disables system sleep, confirms the change by reading it back and accepts the
/// lease for 120 s of continuous time. Each tick checks the held lease's deadlines and stop rules and
/// whether sleep is still disabled. When a lease ends it restores sleep, confirms that, removes the
/// marker, and retries a failed restore under a back-off of 5 s doubling up to 60 s. Until the back-off
/// has run out a restore is neither tried nor logged: the tick passes it over, and a request for it is
/// refused with "cleanupDeferred".
///
/// A lease belongs to the user whose process applied it: only that user may renew or stop it, and
/// nobody else may replace it while it is held. No check made when a request arrives can tell a puppet
/// of the genuine application from the real one, so the user is the line that holds.
///
/// Not thread-safe and needs no lock: the daemon calls it only from inside its serial operations.
/// Every operation blocks through its system calls and verification pauses. Failures are thrown: the
/// engine's own refusals as `LidPowerError` (description = reason code); errors of the system layer
/// pass through unchanged.
class LidPowerEngine final {
  public:
    /// Seconds of continuous time.
    using Clock = std::function<double()>;
    /// Blocks for the pause between two verification reads; throws when it is cancelled.
    using Wait = std::function<void()>;
    /// A user, as the kernel names the process that asked.
    using UserID = std::uint32_t;

    static constexpr double kRenewalSeconds = 120;
    static constexpr int kVerificationReads = 31;
    static constexpr double kFirstCleanupDelay = 5;
    static constexpr double kLongestCleanupDelay = 60;
    static constexpr double kVerificationPause = 0.1;

    /// `cleanupClock` times the restore back-off; `verificationWait` separates verification reads;
    /// a cancelled `cancellation` ends a verification before its next read.
    LidPowerEngine(std::unique_ptr<LidPowerSystem> system, Clock cleanupClock, Wait verificationWait,
                   CancellationToken cancellation = {}, std::shared_ptr<platform::LogSink> logSink = nullptr);

    /// The daemon's pause: 0.1 s of continuous time, which ends at once with `runtime::CancellationError`
    /// when `cancellation` is cancelled.
    static Wait defaultVerificationWait(CancellationToken cancellation);

    static LidPowerError makeError(std::string_view reasonCode) { return LidPowerError(reasonCode); }

    /// Accepts a new lease for `applicant` or renews the held one, which must be `applicant`'s. `now` is
    /// continuous time, `date` the wall clock. Returns once the lease is held and sleep is disabled;
    /// throws the reply's error otherwise ("busy" for another user's lease).
    void apply(const LidLease& offered, UserID applicant, double now, Date date,
               const PowerEnvironment& environment);
    /// Checks the held lease and ends it when a rule fires; with no lease, retries an owed restore.
    void tick(double now, Date date, const PowerEnvironment& environment);
    /// Ends the held lease of `session` (refused for no session, another one, or another user's lease
    /// while a lease is held) and restores sleep; with no lease it finishes an owed restore at once.
    void stop(std::optional<Uuid> session, UserID requester);
    /// Ends any held lease and restores an owed setting at once, the back-off notwithstanding: the
    /// daemon's last act before it exits, when no later attempt will come. `reason` is logged.
    void release(std::string_view reason);
    /// Restores system sleep if a restore is owed. `reason` is only logged.
    void cleanup(std::string_view reason);

    const std::optional<LidLease>& lease() const { return lease_; }
    /// The user whose lease is held; none when no lease is.
    std::optional<UserID> leaseOwner() const {
        return lease_ ? std::optional<UserID>(leaseOwner_) : std::nullopt;
    }
    /// The session of the lease that the engine last ended by itself.
    const std::optional<Uuid>& stoppedID() const { return stoppedID_; }
    /// The user whose lease that was; none when no lease was ended.
    std::optional<UserID> stoppedOwner() const {
        return stoppedID_ ? std::optional<UserID>(stoppedOwner_) : std::nullopt;
    }
    /// The reason code of that end; empty when none is recorded.
    const std::string& stopReason() const { return stopReason_; }
    /// A restore is owed: from the marker's creation until a confirmed restore removed it.
    bool cleanupPending() const { return cleanupPending_; }
    /// Set by the daemon's start-up recovery from whether a marker was left by an earlier run.
    void setCleanupPending(bool pending) { cleanupPending_ = pending; }
    /// The held lease is valid until this continuous time unless it is applied again.
    double renewal() const { return renewal_; }
    std::optional<bool> previousBattery() const { return previousBattery_; }
    /// A restore asked for before this time of the cleanup clock is deferred.
    double nextCleanup() const { return nextCleanup_; }
    /// The back-off added after the next failed restore.
    double cleanupDelay() const { return cleanupDelay_; }
    /// The write that re-enables sleep succeeded but its confirmation or the marker removal is owed.
    bool restoreWriteSucceeded() const { return restoreWriteSucceeded_; }

    LidPowerSystem& system() { return *system_; }

  private:
    /// The reason code of the first lease rule that fires, if any.
    std::optional<std::string_view> firstFiringRule(const LidLease& lease, double now, Date date,
                                                    const PowerEnvironment& environment) const;
    /// Records that the engine itself ended the held lease, and drops it.
    void endLease(std::string_view reason);
    /// Throws "busy", after logging it, when a lease of another user than `user` is held; `request` names
    /// what was asked for.
    void refuseOtherUsers(UserID user, std::string_view request) const;
    /// A restore is owed and its back-off has not run out.
    bool restoreDeferred() const;
    /// Reads the setting until it equals `target`; fails with `reason` (or the last read's error).
    void verify(bool target, std::string_view reason);
    /// One restore attempt under the back-off: write, verify, remove the marker.
    void restore(bool markerExists);
    /// Runs the cleanup after a failed apply; its outcome is the tick's business, not the reply's.
    void cleanupAfterFailedApply() noexcept;

    platform::Logger logger_;
    std::unique_ptr<LidPowerSystem> system_;
    std::optional<LidLease> lease_;
    UserID leaseOwner_ = 0;
    std::optional<Uuid> stoppedID_;
    UserID stoppedOwner_ = 0;
    std::string stopReason_;
    bool cleanupPending_ = false;
    double renewal_ = 0;
    std::optional<bool> previousBattery_;
    Clock cleanupClock_;
    double nextCleanup_ = 0;
    double cleanupDelay_ = kFirstCleanupDelay;
    bool restoreWriteSucceeded_ = false;
    Wait verificationWait_;
    CancellationToken cancellation_;
};

}  // namespace zavrino
