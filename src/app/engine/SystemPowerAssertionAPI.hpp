#pragma once

#include <memory>

#include "app/engine/PowerAssertionAPI.hpp"
#include "platform/PowerAssertions.hpp"

namespace zavrino {

/// The power-assertion calls on this machine. Every assertion carries the details "User-enabled
/// keep-awake session", a time-out rounded up to whole seconds, and the time-out action
/// "TimeoutActionTurnOff", so the machine stops honouring it once the time-out passes even when the
/// application never releases it.
class SystemPowerAssertionAPI final : public PowerAssertionAPI {
  public:
    explicit SystemPowerAssertionAPI(std::shared_ptr<platform::PowerAssertions> machine);

    AssertionID createAssertion(const std::string& type, const std::string& name,
                                double timeoutSeconds) override;
    Status releaseAssertion(AssertionID id) noexcept override;

  private:
    std::shared_ptr<platform::PowerAssertions> machine_;
};

}  // namespace zavrino
