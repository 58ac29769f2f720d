#pragma once

#include <cstdint>
#include <string>

namespace zavrino {

/// The power-management calls the power-assertion service makes. Synchronous.
class PowerAssertionAPI {
  public:
    /// An assertion's identifier; never 0 for a held assertion.
    using AssertionID = std::uint32_t;
    /// A power-management status; 0 is success.
    using Status = std::int32_t;

    virtual ~PowerAssertionAPI() = default;

    /// Takes an assertion of `type` named `name`; a `timeoutSeconds` of 0 means no time-out.
    /// Throws PowerAssertionError when the machine refuses.
    virtual AssertionID createAssertion(const std::string& type, const std::string& name,
                                        double timeoutSeconds) = 0;
    /// Ends an assertion and answers the machine's status. Never throws.
    virtual Status releaseAssertion(AssertionID id) noexcept = 0;
};

}  // namespace zavrino
