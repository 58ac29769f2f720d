/*
 * Loads a bundle's property list and looks up text in it, answering a FoundationError, a missing
 * key or an unreadable program link with an empty result.
 */
#include "foundation/BundleInfo.hpp"

#include "foundation/FoundationError.hpp"
#include "foundation/PropertyListReader.hpp"

namespace zavrino::platform {

BundleInfo BundleInfo::read(const std::filesystem::path& bundle) {
    try {
        PropertyValue root = readPropertyList(readContentsOfFile(bundle / "Contents" / "Info.plist"));
        // The dictionary still belongs to root, so it is copied into the result before root goes
        // away.
        if (const PropertyDictionary* values = root.asDictionary())
            return BundleInfo(*values);
    } catch (const FoundationError&) {
    }
    return BundleInfo();
}

std::filesystem::path BundleInfo::mainBundlePath() {
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // An empty path means failure; names joined to it would be relative to the working directory.
    if (error)
        return {};
    // <bundle>/Contents/MacOS/<program>
    return executable.parent_path().parent_path().parent_path();
}

std::optional<std::string> BundleInfo::string(std::string_view key) const {
    auto found = values_.find(key);
    if (found == values_.end() || found->second.asString() == nullptr)
        return std::nullopt;
    return *found->second.asString();
}

}  // namespace zavrino::platform
