#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/ZavrinoLidHelperProtocol.hpp"
#include "foundation/Logger.hpp"
#include "helper/HelperPower.hpp"
#include "helper/runtime/OperationWorker.hpp"

namespace zavrino {

/// The daemon's one exported object. The health check and the two immediate refusals are answered on
/// the calling thread at once; every other call only queues its operation, which one worker thread runs
/// through `power` in turn and which replies from inside the operation. No call ever waits, so the
/// listener's one thread can call it.
///
/// The queue is bounded: a call that finds `maximumWaiting` operations waiting already is refused at
/// once, an apply or a stop with "busy", a status request (whose reply has no place for a refusal)
/// by ending its connection without a reply.
class Helper final : public ZavrinoLidHelperProtocol {
  public:
    static constexpr std::size_t kMaximumLeaseBytes = 4096;
    static constexpr std::int64_t kProtocolVersion = 5;
    static constexpr char kDeploymentStamp[] = "2026.11.12.2";
    /// The application asks for a status every 5 s and renews its lease every 30 s; even behind a pmset
    /// that hangs until its time-out and a restore that does too, a handful wait at a time.
    static constexpr std::size_t kMaximumWaitingOperations = 16;

    /// `effectiveUserID` answers the user id the health check reports (default: the process's own); at
    /// most `maximumWaiting` operations wait at a time.
    Helper(std::shared_ptr<HelperPower> power, platform::Logger logger,
           std::function<std::uint32_t()> effectiveUserID = {},
           std::size_t maximumWaiting = kMaximumWaitingOperations);
    /// Lets the running operation end; the waiting ones end unanswered.
    ~Helper() override;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    void applyLease(std::uint32_t caller, std::string lease, TextReply reply) override;
    void stopLease(std::uint32_t caller, std::string session, TextReply reply) override;
    void powerStatus(std::uint32_t caller, PowerStatusReply reply) override;
    void checkStatus(CheckStatusReply reply) override;

  private:
    /// Queues the operation; false when the queue is full (the operation is then left untouched).
    bool queue(PowerOperation& operation);

    std::shared_ptr<HelperPower> power_;
    platform::Logger logger_;
    std::function<std::uint32_t()> effectiveUserID_;
    /// Set from the first refused call until a call is queued again, so that a flood logs one line.
    std::atomic<bool> refusing_ = false;
    // Last: it ends before what its jobs use.
    OperationWorker worker_;
};

}  // namespace zavrino
