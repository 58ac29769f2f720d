#pragma once

#include <filesystem>
#include <string>

#include "foundation/BundleInfo.hpp"

namespace zavrino {

/// Identifies one installed build of the application together with the daemon deployment it carries:
/// the background service is confirmed healthy, and an unfinished operation started, for one stamp.
struct InstallationStamp {
    /// The application's build number (its "CFBundleVersion"), trimmed; "unknown" when missing, not text or
    /// empty.
    std::string appBuild;
    /// The daemon deployment stamp built into the application.
    std::string helperDeployment;
    /// The bundle's path with symbolic links resolved and no "." or ".." components.
    std::string bundlePath;

    /// The stamp of the bundle at `bundle` whose information property list is `info`.
    static InstallationStamp of(const std::filesystem::path& bundle, const platform::BundleInfo& info,
                                std::string helperDeployment);

    friend bool operator==(const InstallationStamp&, const InstallationStamp&) = default;
};

}  // namespace zavrino
