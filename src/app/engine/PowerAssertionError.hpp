#pragma once

#include <cstdint>
#include <string>

#include "runtime/Error.hpp"

namespace zavrino {

/// A power-management call that failed: the step (with the assertion type or identifier it concerned)
/// and the machine's status. Described as "<operation> failed (IOKit 0x<8 hex digits>)." with the
/// status as its unsigned 32-bit pattern, so negative statuses read e00002bc and so on. Where the machine
/// says in its own terms what failed (`cause`), that is said instead of the status: "<operation> failed:
/// <cause>.".
class PowerAssertionError : public Error {
  public:
    PowerAssertionError(std::string operation, std::int32_t code, const std::string& cause = {});

    const std::string& operation() const { return operation_; }
    std::int32_t code() const { return code_; }

  private:
    std::string operation_;
    std::int32_t code_;
};

}  // namespace zavrino
