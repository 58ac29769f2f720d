#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zavrino::testing {

/// The processes whose parent is `parent`, running or zombie, as /proc shows them.
std::vector<pid_t> childrenOf(pid_t parent);

/// The processes the test process has started and not yet reaped.
std::vector<pid_t> ownChildren();

/// Checks `condition` every millisecond until it holds or `limit` has passed; whether it held. For what a
/// real child process does in its own time.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

/// A run of `program` "hang" with exactly `environment` that is nobody's child of ours (its parent has
/// ended), pinned by a pidfd, which the caller closes; -1 when it could not be started.
int orphanRun(const std::filesystem::path& program, std::vector<std::string> environment);

/// Whether the process a pidfd pins has ended.
bool ended(int pidfd);

/// The test child program (see child/HelperTestChild.cpp).
std::filesystem::path testChild();

}  // namespace zavrino::testing
