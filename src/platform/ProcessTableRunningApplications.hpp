#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/RunningApplications.hpp"

namespace zavrino::platform {

/// The running applications as the process table (/proc) shows them: a process belongs to the bundle
/// its executable lies in ("<X.app>/Contents/MacOS/<program>"), and the bundle's identifier is
/// CFBundleIdentifier of its "Contents/Info.plist". Processes whose executable cannot be read (another
/// user's, a zombie) or lies outside a bundle are left out; a process whose executable file was
/// replaced since it started (an update) still counts for its bundle.
class ProcessTableRunningApplications final : public RunningApplications {
  public:
    explicit ProcessTableRunningApplications(std::filesystem::path procRoot = "/proc");
    std::vector<int> processIdentifiers(const std::string& bundleIdentifier) const override;

    /// The bundle that an executable at `executable` (as /proc/<pid>/exe names it) lies in, or none.
    static std::optional<std::filesystem::path> bundleOfExecutable(std::string executable);

  private:
    std::filesystem::path procRoot_;
};

}  // namespace zavrino::platform
