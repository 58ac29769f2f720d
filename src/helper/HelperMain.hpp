#pragma once

namespace zavrino {

/// The daemon's process entry: builds the operation actor and its maintenance, listens on the Mach
/// service for the signed application only, and parks the main thread until SIGTERM or SIGINT. Then it
/// stops taking calls, ends any held lease and restores system sleep, and returns the exit status: 0
/// (or, past its time limit, it exits the process with a failure status). When it cannot serve (no
/// thread or no socket to be had), it does the start-up recovery itself and returns a failure status,
/// for the service manager to start it again.
int helperMain();

}  // namespace zavrino
