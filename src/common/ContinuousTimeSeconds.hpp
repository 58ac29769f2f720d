#pragma once

namespace zavrino {

/// Seconds of continuous time: since boot, counting the time the machine slept (CLOCK_BOOTTIME).
/// Every lease deadline and renewal is measured on it, in both programs. Never fails.
double continuousTimeSeconds();

}  // namespace zavrino
