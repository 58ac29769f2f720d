#pragma once

#include "runtime/Error.hpp"

namespace zavrino::platform {

/// A failure reported by the notification centre.
class NotificationCenterError : public Error {
  public:
    using Error::Error;
};

}  // namespace zavrino::platform
