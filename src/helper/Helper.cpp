/*
 * Checks calls as they arrive and hands the accepted ones to a single worker, which passes them to
 * the shared power object one after another. Requests that fail a check are answered before
 * anything is queued.
 */
#include "helper/Helper.hpp"

#include <unistd.h>

#include <memory>
#include <utility>

#include "common/LidReasonCode.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {

Helper::Helper(std::shared_ptr<HelperPower> power, platform::Logger logger,
               std::function<std::uint32_t()> effectiveUserID, std::size_t maximumWaiting)
    : power_(std::move(power)),
      logger_(std::move(logger)),
      effectiveUserID_(std::move(effectiveUserID)),
      worker_(maximumWaiting) {
    // Calling an empty function would throw, so the default is filled in before `checkStatus` can
    // use it.
    if (!effectiveUserID_)
        effectiveUserID_ = [] { return static_cast<std::uint32_t>(::geteuid()); };
}

Helper::~Helper() = default;

bool Helper::queue(PowerOperation& operation) {
    // The job owns the operation, and with it the reply: a job destroyed unrun ends its call unanswered.
    auto held = std::make_shared<PowerOperation>(std::move(operation));
    OperationWorker::Job job = [power = power_, held] {
        try {
            power->perform(std::move(*held));
        } catch (...) {
            // perform replies from inside the operation; it throws only for a cancelled wait.
        }
    };
    // `held` is shared with the job, so after a refusal the operation is still reachable and can
    // be moved back to the caller. Once accepted it belongs to the worker and must not be touched
    // here.
    if (worker_.submit(job)) {
        refusing_ = false;
        return true;
    }
    operation = std::move(*held);
    // `exchange` returns the earlier value, so of several refused calls in a row only the first
    // logs; the next accepted call arms the message again.
    if (!refusing_.exchange(true))
        logger_.error("Refusing calls: %{public}zu operations wait already", worker_.waiting());
    return false;
}

void Helper::applyLease(std::uint32_t caller, std::string lease, TextReply reply) {
    if (lease.size() > kMaximumLeaseBytes) {
        reply(std::string(LidReasonCode::invalidRequest));
        return;
    }
    // `reply` is copied into the operation, not moved, because it is still needed here to answer
    // "busy".
    auto operation = PowerOperation::apply(caller, std::move(lease), reply);
    if (!queue(operation))
        reply(std::string(LidReasonCode::busy));
}

void Helper::stopLease(std::uint32_t caller, std::string session, TextReply reply) {
    // An empty session is valid and goes through: the operation then stops without naming a
    // session. Any other text must parse as a UUID.
    if (!session.empty() && !Uuid::parse(session)) {
        reply(std::string(LidReasonCode::invalidRequest));
        return;
    }
    auto operation = PowerOperation::stop(caller, std::move(session), reply);
    if (!queue(operation))
        reply(std::string(LidReasonCode::busy));
}

void Helper::powerStatus(std::uint32_t caller, PowerStatusReply reply) {
    auto operation = PowerOperation::status(caller, std::move(reply));
    // Refused: the operation and its reply go away unanswered.
    queue(operation);
}

void Helper::checkStatus(CheckStatusReply reply) {
    logger_.notice("Health check deployment=%{public}s pid=%{public}d", kDeploymentStamp, ::getpid());
    // Neither the queue nor `power_` is involved, so this answers even while an operation hangs,
    // and says nothing about whether power changes succeed.
    reply(kProtocolVersion, effectiveUserID_(), kDeploymentStamp);
}

}  // namespace zavrino
