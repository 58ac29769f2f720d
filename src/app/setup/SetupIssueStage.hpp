/*
 * Defines the setup steps an issue can be attributed to and pairs each with the name used when it
 * is converted to or from text.
 */
#pragma once

#include <array>
#include <string_view>

#include "app/setup/NamedCases.hpp"

namespace zavrino {

struct SetupIssueStageCases {
    enum Value { inspecting, preparing, unregistering, registering, verifying, approval, cleanup, unknown };
    // Must keep the order of `Value`, because names are found by index: `verifying` is 4 and so is
    // its name.
    static constexpr std::array<std::string_view, 8> kNames{"inspecting",  "preparing", "unregistering",
                                                            "registering", "verifying", "approval",
                                                            "cleanup",     "unknown"};
};

/// Which step of the background-service setup failed.
using SetupIssueStage = NamedCases<SetupIssueStageCases>;

}  // namespace zavrino
