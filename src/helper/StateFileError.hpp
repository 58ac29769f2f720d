#pragma once

#include <string_view>

#include "runtime/Error.hpp"

namespace zavrino {

/// A failure on the daemon's state directory or its marker: the failing system call's errno, or
/// EPERM (1) for a path that failed validation. The description is the system's text for the code.
class StateFileError : public Error {
  public:
    static constexpr std::string_view kDomain = "NSPOSIXErrorDomain";

    explicit StateFileError(int code);

    /// A path that is missing, of the wrong type, not owned by the expected user or writable by others.
    static StateFileError validationFailed();

    std::string_view domain() const { return kDomain; }
    int code() const { return code_; }

  private:
    int code_;
};

}  // namespace zavrino
