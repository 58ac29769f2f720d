#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "foundation/FileDescriptor.hpp"

namespace zavrino::testing {

/// A forked child of the test process that runs `work` once it is told to (as another user, in a
/// namespace of its own, … as `work` makes it) and gives back the text `work` answered. The child is
/// forked at construction, so a test whose process is going to run threads (a listener) makes it before
/// they start: under the sanitizers a child forked beside running threads may find the allocator's lock
/// taken for good. Ending it unasked ends the child without running `work`.
class ChildAnswer {
  public:
    explicit ChildAnswer(const std::function<std::string()>& work);
    ~ChildAnswer();
    ChildAnswer(const ChildAnswer&) = delete;
    ChildAnswer& operator=(const ChildAnswer&) = delete;

    /// Lets the child run `work` and answers what it gave back; "the child ended abnormally" when the
    /// child did not end by itself. Asked once.
    std::string answer();

  private:
    pid_t pid_ = -1;
    platform::FileDescriptor go_;
    platform::FileDescriptor report_;
};

/// Runs `work` in a child forked now (see ChildAnswer) and answers what it gave back.
std::string answerFromChild(const std::function<std::string()>& work);

}  // namespace zavrino::testing
