#pragma once

#include <exception>
#include <string>

namespace zavrino {

/// The full text of a caught error for the coordinator's log lines: its type and contents where the
/// type has more to say than its user-facing description (the lease client's error shows its reason),
/// otherwise its description; "unknown error" for something that is no `std::exception`.
std::string errorText(const std::exception_ptr& error);

}  // namespace zavrino
