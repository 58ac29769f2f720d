/*
 * Checks how a stamp is made from a bundle's path, its information values and a deployment text.
 * The build number is cleaned up or replaced by "unknown", the path is brought to one form however
 * the bundle was reached, and the deployment is passed through. The path cases use real folders
 * and a link in a temporary directory.
 */
#include "app/setup/InstallationStamp.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "TempDir.hpp"

namespace zavrino {
namespace {

// Only text with something left after trimming counts as a build number; a numeric value is not
// converted.
TEST(InstallationStampTest, BuildNumberIsTrimmedTextOrUnknown) {
    struct Case {
        const char* what;
        std::optional<platform::PropertyValue> version;
        std::string build;
    };
    const Case cases[] = {
        {"padded text", platform::PropertyValue(" 42\n"), "42"},
        {"plain text", platform::PropertyValue("2026.11.12"), "2026.11.12"},
        {"only spaces", platform::PropertyValue("   "), "unknown"},
        {"empty", platform::PropertyValue(""), "unknown"},
        {"a number", platform::PropertyValue(42), "unknown"},
        {"missing", std::nullopt, "unknown"},
    };
    for (const auto& c : cases) {
        // The identifier keeps the dictionary from being empty, so the "missing" case lacks just
        // the version.
        platform::PropertyDictionary values{{"CFBundleIdentifier", "com.quillmarsh.zavrino"}};
        if (c.version)
            values.emplace("CFBundleVersion", *c.version);
        const InstallationStamp stamp =
            InstallationStamp::of("/Applications/Zavrino.app", platform::BundleInfo(values), "2026.11.12.2");
        EXPECT_EQ(stamp.appBuild, c.build) << c.what;
        EXPECT_EQ(stamp.helperDeployment, "2026.11.12.2");
    }
}

TEST(InstallationStampTest, BundlePathHasLinksResolvedAndIsStandardised) {
    zavrino::testing::TempDir dir;
    // The temporary directory may itself lie behind a link. Resolving it first makes the expected
    // path comparable with the resolved one in the stamp.
    const auto real = std::filesystem::weakly_canonical(dir.path()) / "Copies" / "Zavrino.app";
    std::filesystem::create_directories(real);
    std::filesystem::create_directories(dir / "Applications");
    std::filesystem::create_directory_symlink(real, dir / "Applications" / "Zavrino.app");

    const platform::BundleInfo info;
    EXPECT_EQ(InstallationStamp::of(dir / "Applications" / "Zavrino.app", info, "d").bundlePath,
              real.string());
    // The "..", the "." and the trailing slash all vanish: Applications/../Copies/./Zavrino.app/
    // becomes Copies/Zavrino.app, the same path the link gave.
    EXPECT_EQ(InstallationStamp::of(dir / "Applications" / ".." / "Copies" / "." / "Zavrino.app/", info, "d")
                  .bundlePath,
              real.string());
    // A bundle that is not there (any more) keeps its standardised path.
    EXPECT_EQ(InstallationStamp::of("/nonexistent/Apps/../Zavrino.app", info, "d").bundlePath,
              "/nonexistent/Zavrino.app");
}

}  // namespace
}  // namespace zavrino
