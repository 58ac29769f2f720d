#include "helper/LidPowerEngine.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/LidReasonCode.hpp"
#include "helper/LidCleanupReason.hpp"
#include "runtime/CancellationError.hpp"

namespace zavrino {

namespace {

const char* text(bool value) {
    return value ? "true" : "false";
}

std::string sessionText(const std::optional<Uuid>& session) {
    return session ? session->toString() : std::string("none");
}

}  // namespace

LidPowerEngine::LidPowerEngine(std::unique_ptr<LidPowerSystem> system, Clock cleanupClock,
                               Wait verificationWait, CancellationToken cancellation,
                               std::shared_ptr<platform::LogSink> logSink)
    : logger_("com.quillmarsh.zavrino.lid-helper", "Engine", std::move(logSink)),
      system_(std::move(system)),
      cleanupClock_(std::move(cleanupClock)),
      verificationWait_(std::move(verificationWait)),
      cancellation_(std::move(cancellation)) {}

LidPowerEngine::Wait LidPowerEngine::defaultVerificationWait(CancellationToken cancellation) {
    return [cancellation = std::move(cancellation)] { cancellation.waitFor(kVerificationPause); };
}

std::optional<std::string_view> LidPowerEngine::firstFiringRule(const LidLease& lease, double now, Date date,
                                                                const PowerEnvironment& environment) const {
    if (lease.continuousDeadline && now >= *lease.continuousDeadline)
        return LidReasonCode::expired;
    if (lease.absoluteDeadline && date >= *lease.absoluteDeadline)
        return LidReasonCode::expired;
    if (lease.thermalProtection) {
        // Only 0 to 3 are states the rule knows; anything else must not pass as nominal.
        if (environment.thermalState < 0 || environment.thermalState > 3)
            return LidReasonCode::readingUnavailable;
        if (environment.thermalState >= 2)
            return LidReasonCode::thermalPressure;
    }
    if (lease.lowBatteryThreshold || lease.stopOnBattery) {
        if (!environment.onBattery)
            return LidReasonCode::readingUnavailable;
        const bool onBattery = *environment.onBattery;
        if (lease.lowBatteryThreshold && onBattery) {
            if (!environment.batteryPercent)
                return LidReasonCode::readingUnavailable;
            if (*environment.batteryPercent <= *lease.lowBatteryThreshold)
                return LidReasonCode::lowBattery;
        }
        // Only a switch from mains power stops the lease, never a session that began on battery.
        if (lease.stopOnBattery && onBattery && previousBattery_ == false)
            return LidReasonCode::battery;
    }
    return std::nullopt;
}

void LidPowerEngine::refuseOtherUsers(UserID user, std::string_view request) const {
    if (!lease_ || leaseOwner_ == user)
        return;
    logger_.error("Refused %s by user %u: the held lease of session %s belongs to user %u", request, user,
                  lease_->sessionID.toString(), leaseOwner_);
    throw makeError(LidReasonCode::busy);
}

void LidPowerEngine::apply(const LidLease& offered, UserID applicant, double now, Date date,
                           const PowerEnvironment& environment) {
    if (!offered.isValid())
        throw makeError(LidReasonCode::invalidRequest);
    if (cleanupPending_ && !lease_)
        cleanup(LidCleanupReason::preApplyResidual);
    if (lease_)
        refuseOtherUsers(applicant, lease_->sessionID == offered.sessionID ? "renewal" : "replacement");
    if (lease_ && lease_->sessionID != offered.sessionID)
        throw makeError(LidReasonCode::busy);
    if (lease_) {
        if (now >= renewal_) {
            endLease(LidReasonCode::leaseExpired);
            cleanup(LidCleanupReason::leaseExpiredOnRenewal);
            throw makeError(LidReasonCode::leaseExpired);
        }
        if (offered.continuousDeadline != lease_->continuousDeadline ||
            offered.absoluteDeadline != lease_->absoluteDeadline) {
            throw makeError(LidReasonCode::deadlineChanged);
        }
    }
    if (auto reason = firstFiringRule(offered, now, date, environment))
        throw makeError(*reason);

    if (!lease_) {
        if (system_->readSleepDisabled())
            throw makeError(LidReasonCode::externalOwner);
        try {
            system_->createOwnershipMarker();
        } catch (...) {
            const std::exception_ptr creationError = std::current_exception();
            try {
                cleanupPending_ = system_->ownershipMarkerExists();
            } catch (...) {
                cleanupPending_ = true;
            }
            std::rethrow_exception(creationError);
        }
        cleanupPending_ = true;
        try {
            system_->setSleepDisabled(true);
            verify(true, LidReasonCode::verificationFailed);
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            cleanupAfterFailedApply();
            std::rethrow_exception(failure);
        }
    }

    const double renewUntil = now + kRenewalSeconds;
    logger_.notice("Lease accepted session=%s continuousDeadline=%f absoluteDeadline=%f renewUntil=%f",
                   offered.sessionID.toString(), offered.continuousDeadline.value_or(-1.0),
                   offered.absoluteDeadline ? offered.absoluteDeadline->unixSeconds() : -1.0, renewUntil);
    lease_ = offered;
    leaseOwner_ = applicant;
    renewal_ = renewUntil;
    previousBattery_ = environment.onBattery;
    stoppedID_.reset();
    stopReason_.clear();
}

void LidPowerEngine::cleanupAfterFailedApply() noexcept {
    try {
        cleanup(LidCleanupReason::applyWriteFailed);
    } catch (...) {
        // Still owed: the maintenance tick retries it under the back-off.
    }
}

void LidPowerEngine::tick(double now, Date date, const PowerEnvironment& environment) {
    if (!lease_) {
        // While the back-off runs there is nothing to try, and nothing to say: the failed attempt said it.
        if (cleanupPending_ && !restoreDeferred())
            cleanup(LidCleanupReason::idleResidualRetry);
        return;
    }
    std::optional<std::string_view> reason;
    if (now >= renewal_)
        reason = LidReasonCode::leaseExpired;
    else
        reason = firstFiringRule(*lease_, now, date, environment);
    previousBattery_ = environment.onBattery;
    if (reason) {
        endLease(*reason);
        cleanup(*reason);
        return;
    }

    bool sleepDisabled = false;
    try {
        sleepDisabled = system_->readSleepDisabled();
    } catch (...) {
        // The read's error is not the tick's: the lease ends and only the restore's outcome counts.
        endLease(LidReasonCode::sleepSettingUnavailable);
        cleanup(LidReasonCode::sleepSettingUnavailable);
        return;
    }
    if (!sleepDisabled) {
        endLease(LidReasonCode::settingChanged);
        cleanup(LidReasonCode::settingChanged);
    }
}

void LidPowerEngine::stop(std::optional<Uuid> session, UserID requester) {
    refuseOtherUsers(requester, "stop");
    if (lease_ && (!session || *session != lease_->sessionID))
        throw makeError(LidReasonCode::busy);
    // With no lease to end, a stop only asks for the restore, which the back-off refuses for now.
    if (!lease_ && restoreDeferred())
        throw makeError(LidReasonCode::cleanupDeferred);
    logger_.notice("Explicit stop requested session=%s active=%s", sessionText(session),
                   sessionText(lease_ ? std::optional<Uuid>(lease_->sessionID) : std::nullopt));
    // An explicit stop records no stop reason.
    lease_.reset();
    cleanup(LidCleanupReason::explicitStop);
}

void LidPowerEngine::release(std::string_view reason) {
    if (lease_)
        endLease(reason);
    // The back-off spaces out attempts; none will follow this one.
    nextCleanup_ = 0;
    cleanup(reason);
}

void LidPowerEngine::endLease(std::string_view reason) {
    stoppedID_ = lease_->sessionID;
    stoppedOwner_ = leaseOwner_;
    stopReason_ = std::string(reason);
    lease_.reset();
}

bool LidPowerEngine::restoreDeferred() const {
    return cleanupPending_ && cleanupClock_() < nextCleanup_;
}

void LidPowerEngine::cleanup(std::string_view reason) {
    // Refused without a word before the back-off has run out: nothing is tried, and a client that asks
    // every few seconds while a restore keeps failing would otherwise fill the log between two attempts.
    if (restoreDeferred())
        throw makeError(LidReasonCode::cleanupDeferred);
    logger_.notice("Cleanup requested reason=%s active=%s stopped=%s pending=%s", reason,
                   sessionText(lease_ ? std::optional<Uuid>(lease_->sessionID) : std::nullopt),
                   sessionText(stoppedID_), text(cleanupPending_));
    const bool markerExists = system_->ownershipMarkerExists();
    if (!markerExists && !cleanupPending_)
        return;
    cleanupPending_ = true;
    if (cleanupClock_() < nextCleanup_)
        throw makeError(LidReasonCode::cleanupDeferred);
    try {
        restore(markerExists);
    } catch (...) {
        nextCleanup_ = cleanupClock_() + cleanupDelay_;
        cleanupDelay_ = std::min(cleanupDelay_ * 2, kLongestCleanupDelay);
        throw;
    }
    cleanupPending_ = false;
    restoreWriteSucceeded_ = false;
    nextCleanup_ = 0;
    cleanupDelay_ = kFirstCleanupDelay;
}

void LidPowerEngine::restore(bool markerExists) {
    bool write = true;
    if (restoreWriteSucceeded_) {
        // An earlier attempt wrote the setting but could not finish: write again only if needed.
        if (system_->readSleepDisabled())
            restoreWriteSucceeded_ = false;
        else
            write = false;
    }
    if (write) {
        system_->setSleepDisabled(false);
        restoreWriteSucceeded_ = true;
    }
    verify(false, LidReasonCode::cleanupFailed);
    // Nothing but the engine creates the marker, and not during a restore: a marker that was already
    // gone needs no removal, and insisting on one would leave the restore owed for ever.
    if (markerExists)
        system_->removeOwnershipMarker();
}

void LidPowerEngine::verify(bool target, std::string_view reason) {
    std::exception_ptr pending = std::make_exception_ptr(makeError(reason));
    for (int read = 1; read <= kVerificationReads; ++read) {
        cancellation_.throwIfCancelled();
        try {
            if (system_->readSleepDisabled() == target) {
                logger_.notice("System sleep setting verified target=%s reads=%d", text(target), read);
                return;
            }
            pending = std::make_exception_ptr(makeError(reason));
        } catch (const runtime::CancellationError&) {
            throw;
        } catch (...) {
            pending = std::current_exception();
        }
        if (read < kVerificationReads)
            verificationWait_();
    }
    std::rethrow_exception(pending);
}

}  // namespace zavrino
