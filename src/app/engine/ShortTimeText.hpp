#pragma once

#include <string>

#include "foundation/Calendar.hpp"
#include "runtime/Date.hpp"

namespace zavrino {

/// The time of day of `date` alone, in the short time style the user reads ("3:07 PM" in English),
/// on the clock of `calendar`. Empty when the calendar cannot place the date.
std::string shortTimeText(Date date, const platform::Calendar& calendar);

}  // namespace zavrino
