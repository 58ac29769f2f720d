#pragma once

#include <string>

#include "foundation/Calendar.hpp"
#include "runtime/Date.hpp"

namespace zavrino {

/// The time of day of `date` alone, in the current locale's short time style ("3:07 PM" in American
/// English, "15:07" in German), on the clock of `calendar`. Empty when the calendar cannot place the date.
std::string shortTimeText(Date date, const platform::Calendar& calendar);

}  // namespace zavrino
