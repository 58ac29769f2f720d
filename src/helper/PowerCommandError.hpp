#pragma once

#include <string>
#include <string_view>

#include "runtime/Error.hpp"

namespace zavrino {

/// A failed pmset write. The description is the bare reason text the application receives in a reply.
class PowerCommandError : public Error {
  public:
    static constexpr std::string_view kDomain = "ZavrinoPower";

    enum class Code {
        /// The command ran and did not succeed (a non-zero exit or death by a signal).
        commandFailed = 1,
        /// The command did not end within its time-out; it has been ended and reaped.
        commandTimedOut = 2,
    };

    explicit PowerCommandError(Code code)
        : Error(code == Code::commandFailed ? "commandFailed" : "commandTimedOut"), code_(code) {}

    std::string_view domain() const { return kDomain; }
    Code code() const { return code_; }

  private:
    Code code_;
};

}  // namespace zavrino
