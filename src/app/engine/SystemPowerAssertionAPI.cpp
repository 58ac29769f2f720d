/*
 * Passes assertion requests on to the shared `machine_` object and translates how failures are
 * reported. Creation turns any status other than success into a `PowerAssertionError`, while
 * release reports failure only through its returned status.
 */
#include "app/engine/SystemPowerAssertionAPI.hpp"

#include <cmath>

#include "app/engine/PowerAssertionError.hpp"
#include "foundation/Localized.hpp"

namespace zavrino {

SystemPowerAssertionAPI::SystemPowerAssertionAPI(std::shared_ptr<platform::PowerAssertions> machine)
    : machine_(std::move(machine)) {}

PowerAssertionAPI::AssertionID SystemPowerAssertionAPI::createAssertion(const std::string& type,
                                                                        const std::string& name,
                                                                        double timeoutSeconds) {
    // Rounding up never shortens the requested time: 90.2 seconds becomes 91, and 90 stays 90.
    platform::PowerAssertionRequest request{type, name, "User-enabled keep-awake session",
                                            std::ceil(timeoutSeconds), "TimeoutActionTurnOff"};
    auto created = machine_->create(request);
    if (created.status != platform::ioreturn::success)
        throw PowerAssertionError(
            localizedFormat(
                "Create power assertion (%@)",
                "Technical error context. The placeholder is an IOKit assertion type; do not translate "
                "the identifier.",
                type),
            created.status, created.failure);
    return created.id;
}

PowerAssertionAPI::Status SystemPowerAssertionAPI::releaseAssertion(AssertionID id) noexcept {
    // An exception leaving a `noexcept` function would terminate the process, so whatever is
    // thrown here becomes the general error status.
    try {
        return machine_->release(id);
    } catch (...) {
        return platform::ioreturn::error;
    }
}

}  // namespace zavrino
