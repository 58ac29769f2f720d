#include "app/engine/SystemPowerAssertionAPI.hpp"

#include <cmath>

#include "app/engine/PowerAssertionError.hpp"

namespace zavrino {

SystemPowerAssertionAPI::SystemPowerAssertionAPI(std::shared_ptr<platform::PowerAssertions> machine)
    : machine_(std::move(machine)) {}

PowerAssertionAPI::AssertionID SystemPowerAssertionAPI::createAssertion(const std::string& type,
                                                                        const std::string& name,
                                                                        double timeoutSeconds) {
    platform::PowerAssertionRequest request{type, name, "User-enabled keep-awake session",
                                            std::ceil(timeoutSeconds), "TimeoutActionTurnOff"};
    auto created = machine_->create(request);
    if (created.status != platform::ioreturn::success)
        throw PowerAssertionError("Create power assertion (" + type + ")", created.status);
    return created.id;
}

PowerAssertionAPI::Status SystemPowerAssertionAPI::releaseAssertion(AssertionID id) noexcept {
    try {
        return machine_->release(id);
    } catch (...) {
        return platform::ioreturn::error;
    }
}

}  // namespace zavrino
