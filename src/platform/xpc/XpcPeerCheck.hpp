#pragma once

#include <string>

#include "platform/xpc/CodeRequirement.hpp"
#include "platform/xpc/CodeSigning.hpp"
#include "platform/xpc/PinnedProcess.hpp"

namespace zavrino::platform {

/// The listener's check of the process that sent a message. It passes only when, all while the process
/// is pinned and still alive at the end:
///   - no tracer is attached to any of its threads (a tracer can make it do and send anything);
///   - the program it runs, read through /proc/<pid>/exe (the file it runs, not whatever lies at that
///     path now), satisfies the code requirement: signed, unchanged, by the machine's anchor, with the
///     requirement's identifier and team; a program no longer at its path fails;
///   - library validation (see LibraryValidation) passes for its mappings.
/// Thread-safe: the code-signing digests it learns are shared by all its copies.
class XpcPeerCheck {
  public:
    enum class Outcome { accepted, refused, mustDigest };
    struct Verdict {
        Outcome outcome = Outcome::refused;
        /// Why it was refused, for the log.
        std::string reason;
    };

    XpcPeerCheck(CodeRequirement requirement, CodeSigning signing);

    /// With `mayDigest` false, a program whose digest is not known for its file's identity yet is not
    /// read: the answer is `mustDigest`, so that the caller can have it read where that holds up nobody.
    Verdict check(const PinnedProcess& process, bool mayDigest) const;

  private:
    CodeRequirement requirement_;
    CodeSigning signing_;
};

}  // namespace zavrino::platform
