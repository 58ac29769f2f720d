#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace zavrino {

/// Finds the runs of a command that an earlier process left behind and ends them. A run is recognised by
/// what `CommandRunner` gives every command: the program itself (the same file) and exactly the fixed
/// environment, which nothing started from a shell or a session has.
class CommandSweep {
  public:
    /// Ends with SIGKILL every process that runs `executable` with exactly `environment` ("NAME=value"
    /// entries in order), other than the children of this process, and returns once each has ended (or
    /// `waitSeconds` have passed for it). Processes it may not look into or signal are passed over.
    /// Returns how many it ended.
    static std::size_t endRuns(const std::filesystem::path& executable,
                               const std::vector<std::string>& environment, double waitSeconds = 2);
};

}  // namespace zavrino
