#pragma once

#include <array>
#include <string_view>

#include "app/setup/NamedCases.hpp"

namespace zavrino {

struct HelperRegistrationPhaseCases {
    enum Value { preparing, unregistering, registering, verifying };
    static constexpr std::array<std::string_view, 4> kNames{"preparing", "unregistering", "registering",
                                                            "verifying"};
};

/// How far an unfinished registration, repair or removal of the background service got.
using HelperRegistrationPhase = NamedCases<HelperRegistrationPhaseCases>;

}  // namespace zavrino
