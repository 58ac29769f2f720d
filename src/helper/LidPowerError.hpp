#pragma once

#include <string>
#include <string_view>

#include "runtime/Error.hpp"

namespace zavrino {

/// A refusal or failed check of the lease engine. Its description is the bare reason code, so that a
/// reply built from the description sends exactly the code.
class LidPowerError : public Error {
  public:
    static constexpr std::string_view kDomain = "com.quillmarsh.zavrino.lid-power";
    static constexpr int kCode = 1;

    explicit LidPowerError(std::string_view reasonCode) : Error(std::string(reasonCode)) {}

    std::string_view domain() const { return kDomain; }
    int code() const { return kCode; }
};

}  // namespace zavrino
