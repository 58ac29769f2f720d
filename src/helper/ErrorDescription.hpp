#pragma once

#include <exception>
#include <string>

namespace zavrino {

/// The text of an error for the daemon's log lines: for an error with a domain and a code
/// `Error Domain=<domain> Code=<code> "<description>"`, for the sleep-setting reader's error its case
/// name and description, for any other error its description.
std::string fullDescription(const std::exception& error);

/// The same for whatever was thrown: "unknown error" when it is no `std::exception`.
std::string fullDescription(const std::exception_ptr& error);

}  // namespace zavrino
