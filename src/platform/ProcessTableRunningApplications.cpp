#include "platform/ProcessTableRunningApplications.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "platform/BundleInfo.hpp"

namespace zavrino::platform {

namespace {

std::optional<int> processIdentifier(const std::string& name) {
    int pid = 0;
    const auto* end = name.data() + name.size();
    const auto [stop, error] = std::from_chars(name.data(), end, pid);
    if (error != std::errc() || stop != end || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

}  // namespace

ProcessTableRunningApplications::ProcessTableRunningApplications(std::filesystem::path procRoot)
    : procRoot_(std::move(procRoot)) {}

std::optional<std::filesystem::path> ProcessTableRunningApplications::bundleOfExecutable(
    std::string executable) {
    // The kernel marks an executable that was removed or replaced after the process started.
    constexpr std::string_view deleted = " (deleted)";
    if (executable.ends_with(deleted)) {
        executable.resize(executable.size() - deleted.size());
    }
    const std::filesystem::path path(executable);
    const auto macos = path.parent_path();
    const auto contents = macos.parent_path();
    const auto bundle = contents.parent_path();
    if (!path.is_absolute() || path.filename().empty() || macos.filename() != "MacOS" ||
        contents.filename() != "Contents" || bundle.extension() != ".app" || bundle.stem().empty()) {
        return std::nullopt;
    }
    return bundle;
}

std::vector<int> ProcessTableRunningApplications::processIdentifiers(
    const std::string& bundleIdentifier) const {
    std::vector<int> found;
    std::map<std::filesystem::path, std::optional<std::string>> identifiers;  // each bundle read once
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(procRoot_, error)) {
        const auto pid = processIdentifier(entry.path().filename().string());
        if (!pid) {
            continue;
        }
        std::error_code linkError;
        const auto executable = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        if (linkError) {
            continue;  // gone meanwhile, a zombie, or not ours to read
        }
        const auto bundle = bundleOfExecutable(executable.string());
        if (!bundle) {
            continue;
        }
        auto known = identifiers.find(*bundle);
        if (known == identifiers.end()) {
            known =
                identifiers.emplace(*bundle, BundleInfo::read(*bundle).string("CFBundleIdentifier")).first;
        }
        if (known->second == bundleIdentifier) {
            found.push_back(*pid);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace zavrino::platform
