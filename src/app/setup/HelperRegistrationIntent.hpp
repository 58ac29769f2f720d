#pragma once

#include <array>
#include <string_view>

#include "app/setup/NamedCases.hpp"

namespace zavrino {

struct HelperRegistrationIntentCases {
    enum Value { automaticUpdate, explicitEnable, explicitRepair, removal };
    static constexpr std::array<std::string_view, 4> kNames{"automaticUpdate", "explicitEnable",
                                                            "explicitRepair", "removal"};
};

/// Why a management operation of the background service was started: re-registration after the application
/// changed, the user turning the feature on, asking for a repair, or asking for removal.
using HelperRegistrationIntent = NamedCases<HelperRegistrationIntentCases>;

}  // namespace zavrino
