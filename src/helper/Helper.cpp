#include "helper/Helper.hpp"

#include <unistd.h>

#include <thread>

#include "common/LidReasonCode.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {

Helper::Helper(std::shared_ptr<HelperPower> power, platform::Logger logger,
               std::function<std::uint32_t()> effectiveUserID)
    : power_(std::move(power)), logger_(std::move(logger)), effectiveUserID_(std::move(effectiveUserID)) {
    if (!effectiveUserID_)
        effectiveUserID_ = [] { return static_cast<std::uint32_t>(::geteuid()); };
}

Helper::~Helper() {
    std::unique_lock lock(tasks_->mutex);
    tasks_->finished.wait(lock, [this] { return tasks_->running == 0; });
}

void Helper::startTask(PowerOperation operation) {
    // The operation waits its turn in the serial queue on a thread of its own, so a slow apply never
    // holds up a connection thread (the health check in particular).
    {
        std::lock_guard lock(tasks_->mutex);
        ++tasks_->running;
    }
    std::thread([power = power_, tasks = tasks_, operation = std::move(operation)]() mutable {
        try {
            power->perform(std::move(operation));
        } catch (...) {
            // perform replies from inside the operation; it throws only for a cancelled wait.
        }
        std::lock_guard lock(tasks->mutex);
        --tasks->running;
        tasks->finished.notify_all();
    }).detach();
}

void Helper::applyLease(std::string lease, TextReply reply) {
    if (lease.size() > kMaximumLeaseBytes) {
        reply(std::string(LidReasonCode::invalidRequest));
        return;
    }
    startTask(PowerOperation::apply(std::move(lease), std::move(reply)));
}

void Helper::stopLease(std::string session, TextReply reply) {
    if (!session.empty() && !Uuid::parse(session)) {
        reply(std::string(LidReasonCode::invalidRequest));
        return;
    }
    startTask(PowerOperation::stop(std::move(session), std::move(reply)));
}

void Helper::powerStatus(PowerStatusReply reply) {
    startTask(PowerOperation::status(std::move(reply)));
}

void Helper::checkStatus(CheckStatusReply reply) {
    logger_.notice("Health check deployment=%{public}s pid=%{public}d", kDeploymentStamp, ::getpid());
    reply(kProtocolVersion, effectiveUserID_(), kDeploymentStamp);
}

}  // namespace zavrino
