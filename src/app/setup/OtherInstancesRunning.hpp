#pragma once

#include <sys/types.h>

#include "platform/ProcessTable.hpp"

namespace zavrino {

/// Whether another process of this application runs, by the kernel's process table: a process whose
/// command name is exactly "Zavrino" other than `ownPid`. The table is read into one buffer sized from a
/// size query plus 64 records of slack, in at most three attempts when it grows in between. Throws an
/// error of "NSPOSIXErrorDomain" with the errno of a failed query, or
/// `LidHelperConnectionError::unavailable` for a size of 0 or over 16,777,216 bytes, a third ENOMEM, an
/// inconsistent returned size, or when the own process is not among the records under that name.
/// Keeps no state; callable from any thread.
bool otherInstancesRunning(const platform::ProcessTable& table, pid_t ownPid);

/// The same for this process, on the process table of the machine it runs on.
bool otherInstancesRunning();

}  // namespace zavrino
