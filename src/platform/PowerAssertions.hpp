#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace zavrino::platform {

/// Status codes of the power-management calls (IOReturn): 0 is success, failures are negative.
namespace ioreturn {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t error = static_cast<std::int32_t>(0xe00002bcu);
inline constexpr std::int32_t badArgument = static_cast<std::int32_t>(0xe00002c2u);
inline constexpr std::int32_t notFound = static_cast<std::int32_t>(0xe00002f0u);
/// The machine has no such facility.
inline constexpr std::int32_t unsupported = static_cast<std::int32_t>(0xe00002c7u);
/// The machine refused the caller.
inline constexpr std::int32_t notPermitted = static_cast<std::int32_t>(0xe00002e2u);
}  // namespace ioreturn

/// What a program asks the machine to hold.
struct PowerAssertionRequest {
    /// "PreventUserIdleSystemSleep", "PreventUserIdleDisplaySleep", …
    std::string type;
    std::string name;
    std::string details;
    /// Seconds until the machine applies `timeoutAction`; 0 means no time-out.
    double timeoutSeconds = 0;
    /// What the machine does when the time-out passes: "TimeoutActionTurnOff" leaves the assertion in
    /// place but no longer in force.
    std::string timeoutAction;
};

/// The machine's power assertions: a program holds one to keep a kind of idle sleep from happening
/// until it releases it, its time-out passes or the program ends. Calls are synchronous and answer the
/// machine's status instead of throwing.
class PowerAssertions {
  public:
    struct Created {
        Created() = default;
        Created(std::int32_t status, std::uint32_t id, std::string failure = {})
            : status(status), id(id), failure(std::move(failure)) {}

        std::int32_t status = ioreturn::error;
        /// The new assertion's identifier (never 0) when `status` is success; 0 otherwise.
        std::uint32_t id = 0;
        /// On a failure, what failed in the machine's own terms when the status alone does not say it;
        /// empty otherwise.
        std::string failure;
    };

    virtual ~PowerAssertions() = default;

    virtual Created create(const PowerAssertionRequest& request) = 0;
    /// Ends an assertion this program holds; `notFound` for any other identifier.
    virtual std::int32_t release(std::uint32_t id) = 0;
};

}  // namespace zavrino::platform
