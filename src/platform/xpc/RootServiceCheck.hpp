#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/xpc/CodeRequirement.hpp"
#include "platform/xpc/CodeSigning.hpp"

namespace zavrino::platform {

/// Where the program of a service that root runs lies, as its service manager starts it; none when that
/// cannot be told.
using ServiceProgramLocator = std::function<std::optional<std::filesystem::path>()>;

/// The calling end's check of a service that root runs on this Linux system (the lid helper under
/// systemd). The kernel keeps a root process closed to other users (its /proc/<pid>/exe among it), so
/// the service is trusted from what the kernel attests, as clients of root services are:
///   - the process that listens on the socket is root's (SO_PEERCRED);
///   - the socket is root's, in a folder that root alone may write, below folders that no other user
///     can change (see whyNotRootsAlone), so that nobody but root could have put it there;
///   - the program that the service manager runs for the service is root's and lies where no other user
///     can change it, and satisfies the requirement: signed, unchanged, by the machine's anchor, with
///     the requirement's identifier and team.
/// Throws XpcError as the check of a service's own process does: "NSCocoaErrorDomain" 4102 over the
/// status `requirementFailed` for a service that is not root's, over the signature check's status for a
/// program that fails it; 4099 over `noSuchCode` when the listening process or the program cannot be
/// told. Blocking; thread-safe: what the code signing learns is shared by its copies.
class RootServiceCheck {
  public:
    RootServiceCheck(CodeRequirement requirement, CodeSigning signing, ServiceProgramLocator program);

    /// Where to connect to reach the socket at `socket`: its folder with links followed, so that what is
    /// checked is what was connected to. Unchanged when it cannot be resolved: nothing listens there then.
    static std::filesystem::path resolved(const std::filesystem::path& socket);

    /// `connected` is a socket connected to `socket`, which `resolved` gave.
    void check(int connected, const std::filesystem::path& socket) const;

  private:
    void checkProgram() const;

    CodeRequirement requirement_;
    CodeSigning signing_;
    ServiceProgramLocator program_;
};

}  // namespace zavrino::platform
