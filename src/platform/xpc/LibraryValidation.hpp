#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/xpc/FileIdentity.hpp"

namespace zavrino::platform {

/// Library validation of a running process: the code it can run is only what its signature covers and
/// what the system itself installed. Every executable mapping (/proc/<pid>/maps) must be one of:
///   - the signed program itself (the same file, by device and inode, as the one verified);
///   - a system library: a regular file owned by root that neither its group nor others may write,
///     whose folders up to "/" are all owned by root and writable by root alone, and which is still the
///     file at the path the mapping shows (by device and inode);
///   - code the kernel provides: "[vdso]", "[vsyscall]", "[uprobes]".
/// A stacked file system (an overlay root) shows a mapping by other numbers than stat gives of its
/// path; there the file at the path (the program or a system library) is mapped by the check too,
/// reached without following a link and only when it is the file stat gave, and it is still that file
/// when the kernel shows both mappings alike.
/// Refused is everything else, in particular any library of a folder the user can write, a file that was
/// removed or replaced since it was mapped, memory that is writable and executable at once, and
/// executable memory that no file backs (code generated or written at run time: a just-in-time compiler,
/// or code put there by whoever controls the process), which no signature can speak for.
class LibraryValidation {
  public:
    /// Why the process `pid` fails, or none when it passes. `program` is the identity of its verified
    /// program. Reads /proc/<pid>/maps; an unreadable table fails.
    static std::optional<std::string> refusal(pid_t pid, const FileIdentity& program);

    /// The same for a table in the format of /proc/<pid>/maps.
    static std::optional<std::string> refusalOfTable(const std::string& table, const FileIdentity& program);
};

}  // namespace zavrino::platform
