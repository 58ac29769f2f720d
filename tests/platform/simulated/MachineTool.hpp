#pragma once

#include <string>
#include <vector>

namespace zavrino::testing {

struct ToolRun {
    /// The exit status; -1 when the tool could not be run or did not exit normally.
    int status = -1;
    std::string output;
    std::string errorOutput;
};

/// Runs the built control tool of the simulated machine as a child process with `arguments` and an
/// environment without ZAVRINO_PLATFORM_ROOT (unless `platformRoot` is given), and waits for it.
ToolRun runMachineTool(const std::vector<std::string>& arguments, const std::string& platformRoot = "");

}  // namespace zavrino::testing
