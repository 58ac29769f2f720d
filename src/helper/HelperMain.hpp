#pragma once

namespace zavrino {

/// The daemon's process entry: builds the operation actor and its maintenance, listens on the Mach
/// service for the signed application only, and parks the main thread until SIGTERM or SIGINT. Then it
/// stops taking calls, ends any held lease and restores system sleep, and returns (or, past its time
/// limit, exits the process with a failure status).
void helperMain();

}  // namespace zavrino
