#pragma once

#include <string>
#include <string_view>

#include "runtime/Error.hpp"

namespace zavrino {

/// A lease or stop request that did not succeed: the daemon's own reply text (a reason code, or
/// whatever description it sent), or one of the client's two codes for a transport failure. The
/// description is `reason`, unchanged.
class LidPowerClientError : public Error {
  public:
    /// The connection ended before an answer, or the daemon's answer was not of the interface's shape.
    static constexpr std::string_view connectionUnavailable = "connectionUnavailable";
    /// No answer within the call's time.
    static constexpr std::string_view connectionTimedOut = "connectionTimedOut";

    explicit LidPowerClientError(std::string reason) : Error(reason), reason_(std::move(reason)) {}

    const std::string& reason() const { return reason_; }

    /// The type and the reason, as log lines show the error.
    std::string debugDescription() const;

  private:
    std::string reason_;
};

}  // namespace zavrino
