#pragma once

#include <exception>
#include <string>

namespace zavrino {

/// Base of every typed error the system throws. The description is the text a caller shows or
/// sends on (for the daemon's errors it is the reason code the application receives).
class Error : public std::exception {
  public:
    explicit Error(std::string description) : description_(std::move(description)) {}

    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

  private:
    std::string description_;
};

}  // namespace zavrino
