#pragma once

#include <stop_token>
#include <string>

#include "platform/xpc/CodeRequirement.hpp"
#include "platform/xpc/CodeSigning.hpp"
#include "platform/xpc/PinnedProcess.hpp"

namespace zavrino::platform {

/// The listener's check of the process that sent a message. It passes only when, all while the process
/// is pinned and still alive at the end:
///   - the program it runs, read through /proc/<pid>/exe (the file it runs, not whatever lies at that
///     path now), satisfies the code requirement: signed, unchanged, by the machine's anchor, with the
///     requirement's identifier and team; a program no longer at its path fails;
///   - it runs no more than kMaximumThreads threads, and no tracer is attached to any of them (a tracer
///     can make it do and send anything);
///   - library validation (see LibraryValidation) passes for its mappings.
/// The program comes first, since a program refused before is refused again by the identity of its
/// file alone; what grows with the process or its program is read only after that.
/// Blocking; thread-safe: what the code signing learns is shared by all copies.
class XpcPeerCheck {
  public:
    /// Far more than the application ever runs; a process with more is refused before its threads are
    /// read one by one.
    static constexpr long kMaximumThreads = 1024;

    enum class Outcome {
        accepted,
        refused,
        /// The caller gave up before the check was done.
        abandoned,
    };
    struct Verdict {
        Outcome outcome = Outcome::refused;
        /// Why it was refused, for the log.
        std::string reason;
        /// Refused by a verdict reached before for the same program, which was logged then.
        bool remembered = false;
    };

    XpcPeerCheck(CodeRequirement requirement, CodeSigning signing);

    /// Stops reading the process or its program once `abandoned` is requested.
    Verdict check(const PinnedProcess& process, std::stop_token abandoned = {}) const;

  private:
    CodeRequirement requirement_;
    CodeSigning signing_;
};

}  // namespace zavrino::platform
