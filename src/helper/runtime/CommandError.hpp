#pragma once

#include <cstddef>
#include <functional>

#include "runtime/Error.hpp"

namespace zavrino {

/// The command runner's own failure. Its description is only the case name: the caller turns it into
/// the text it reports.
class CommandError : public Error {
  public:
    enum class Code {
        /// The command did not end within its time-out; it has been ended and reaped.
        timedOut,
    };

    explicit CommandError(Code code) : Error("timedOut"), code_(code) {}

    Code code() const { return code_; }

    bool operator==(const CommandError& other) const { return code_ == other.code_; }

  private:
    Code code_;
};

}  // namespace zavrino

template <>
struct std::hash<zavrino::CommandError> {
    std::size_t operator()(const zavrino::CommandError& error) const noexcept {
        return std::hash<int>()(static_cast<int>(error.code()));
    }
};
