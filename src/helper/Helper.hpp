#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/ZavrinoLidHelperProtocol.hpp"
#include "foundation/Logger.hpp"
#include "helper/HelperPower.hpp"

namespace zavrino {

/// The daemon's one exported object. The health check and the two immediate refusals are answered on
/// the calling thread; every other call only starts a task that runs its operation through `power`,
/// which replies from inside the operation. Holds nothing mutable, so calls need no lock.
class Helper final : public ZavrinoLidHelperProtocol {
  public:
    static constexpr std::size_t kMaximumLeaseBytes = 4096;
    static constexpr std::int64_t kProtocolVersion = 5;
    static constexpr char kDeploymentStamp[] = "2026.11.12.2";

    /// `power` must outlive every task this object starts (the daemon keeps it for its whole life).
    /// `effectiveUserID` answers the user id the health check reports (default: the process's own).
    Helper(std::shared_ptr<HelperPower> power, platform::Logger logger,
           std::function<std::uint32_t()> effectiveUserID = {});
    /// Waits for the tasks it started (the daemon's lives as long as the process).
    ~Helper() override;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    void applyLease(std::string lease, TextReply reply) override;
    void stopLease(std::string session, TextReply reply) override;
    void powerStatus(PowerStatusReply reply) override;
    void checkStatus(CheckStatusReply reply) override;

  private:
    void startTask(PowerOperation operation);

    struct Tasks {
        std::mutex mutex;
        std::condition_variable finished;
        int running = 0;
    };

    std::shared_ptr<HelperPower> power_;
    platform::Logger logger_;
    std::function<std::uint32_t()> effectiveUserID_;
    std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
};

}  // namespace zavrino
