#pragma once

#include <string>

namespace zavrino {

/// The code-signing requirement on the application: the daemon accepts a client only when it holds.
inline constexpr char appCodeRequirement[] =
    "anchor apple generic and identifier \"com.quillmarsh.zavrino\" and certificate leaf[subject.OU] = "
    "\"R8KD2MW7JH\"";

/// The code-signing requirement on the daemon, which the application demands of its executable in the
/// static check and of the service at the other end of every connection. Built once, on first use from
/// any thread, around the daemon's identifier.
const std::string& helperCodeRequirement();

}  // namespace zavrino
