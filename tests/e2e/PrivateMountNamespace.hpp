#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "TempDir.hpp"

namespace zavrino::testing {

/// A mount namespace of the calling thread's own, so that a test can lay out the machine's system folders
/// (/opt, /run, /var/lib, /home, the user database) as an administrator would without touching the real
/// ones: every mount made through it is seen only by this thread and the processes it starts from now on,
/// and none reaches the machine (propagation is private). The thread returns to the namespace it came
/// from, and to its working folder, when the object ends; what was mounted ends with the last process
/// that still runs in the namespace. Needs root; `entered()` says whether the kernel allowed it, and
/// `failure()` why not. Use from the thread that made it.
class PrivateMountNamespace {
  public:
    PrivateMountNamespace();
    ~PrivateMountNamespace();
    PrivateMountNamespace(const PrivateMountNamespace&) = delete;
    PrivateMountNamespace& operator=(const PrivateMountNamespace&) = delete;

    bool entered() const { return entered_ && failure_.empty(); }
    const std::string& failure() const { return failure_; }

    /// An empty tmpfs over `folder` (which must exist), with `mode` for its top. Throws
    /// std::runtime_error.
    void emptyFolder(const std::filesystem::path& folder, mode_t mode);
    /// `folder` as it is, with every change made to it from now on kept apart, in a folder of this
    /// namespace's own scratch space (an overlay with the real folder as its lower layer). Answers the
    /// folder that receives the changes: what was written below `folder` since, and nothing else, lies
    /// there. Throws std::runtime_error.
    std::filesystem::path changesKeptApart(const std::filesystem::path& folder);
    /// `file` as this namespace sees it replaced by a copy of it with `addition` appended (a user
    /// database with one more entry, say). Throws std::runtime_error.
    void fileWithAddition(const std::filesystem::path& file, const std::string& addition);

  private:
    /// A new folder in the scratch space, which lies on a tmpfs of the namespace's own.
    std::filesystem::path scratch(const std::string& name);

    bool entered_ = false;
    std::string failure_;
    int original_ = -1;
    int workingFolder_ = -1;
    TempDir scratchMount_;
    int scratchCount_ = 0;
};

}  // namespace zavrino::testing
