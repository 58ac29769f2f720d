/*
 * Builds an installation's stamp from its bundle path, its property list and a given deployment
 * text, normalising path and build number so that equal installations compare equal.
 */
#include "app/setup/InstallationStamp.hpp"

#include <system_error>
#include <utility>

#include "foundation/UnicodeText.hpp"

namespace zavrino {

namespace {

constexpr std::string_view kUnknownBuild = "unknown";

std::string resolvedPath(const std::filesystem::path& bundle) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(bundle, error);
    if (error)
        path = bundle;
    // Links resolved as far as the path exists; the rest standardised.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    // If links cannot be resolved, "." and ".." are still removed from the text alone.
    if (error)
        resolved = path.lexically_normal();
    std::string text = resolved.string();
    // "/Applications/A.app/" and "/Applications/A.app" must give one stamp; the size check keeps
    // the root "/" from becoming empty.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

}  // namespace

InstallationStamp InstallationStamp::of(const std::filesystem::path& bundle, const platform::BundleInfo& info,
                                        std::string helperDeployment) {
    std::string build(kUnknownBuild);
    if (const auto version = info.string("CFBundleVersion")) {
        std::string trimmed = platform::trimmingWhitespaceAndNewlines(*version);
        // A version of only spaces trims to nothing and leaves "unknown".
        if (!trimmed.empty())
            build = std::move(trimmed);
    }
    return InstallationStamp{std::move(build), std::move(helperDeployment), resolvedPath(bundle)};
}

}  // namespace zavrino
