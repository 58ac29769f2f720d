#pragma once

#include <array>
#include <string_view>

#include "app/setup/NamedCases.hpp"

namespace zavrino {

struct HelperRegistrationConfirmationCases {
    enum Value { registeredAndHealthy, legacyHealthyBaseline };
    static constexpr std::array<std::string_view, 2> kNames{"registeredAndHealthy", "legacyHealthyBaseline"};
};

/// How the last healthy state of the background service was established: this application registered it and
/// the health check then passed, or it was found already enabled and healthy.
using HelperRegistrationConfirmation = NamedCases<HelperRegistrationConfirmationCases>;

}  // namespace zavrino
