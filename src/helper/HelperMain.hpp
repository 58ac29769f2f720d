#pragma once

namespace zavrino {

/// The daemon's process entry: builds the operation actor and its maintenance, listens on the Mach
/// service for the signed application only, and parks the main thread for the life of the process.
[[noreturn]] void helperMain();

/// The daemon's code requirement on its clients.
inline constexpr char kApplicationCodeRequirement[] =
    "anchor apple generic and identifier \"com.quillmarsh.zavrino\" and certificate leaf[subject.OU] = "
    "\"R8KD2MW7JH\"";

}  // namespace zavrino
