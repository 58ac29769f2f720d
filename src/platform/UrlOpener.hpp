#pragma once

#include <string>

namespace zavrino::platform {

/// Opens web addresses with the desktop's handler (the user's default browser). Main thread only.
class UrlOpener {
  public:
    virtual ~UrlOpener() = default;
    /// Hands `url` to the handler; false when no handler took it.
    virtual bool open(const std::string& url) = 0;
};

}  // namespace zavrino::platform
