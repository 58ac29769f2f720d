#pragma once

namespace zavrino {

/// The daemon's process entry: builds the operation actor and its maintenance, listens on the Mach
/// service for the signed application only, and parks the main thread for the life of the process.
[[noreturn]] void helperMain();

}  // namespace zavrino
