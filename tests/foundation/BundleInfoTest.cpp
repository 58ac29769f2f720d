/*
 * Puts a property list into a temporary bundle, where the case has one, then reads the bundle and
 * looks up two keys; a missing or malformed list yields no values instead of an error.
 */
#include "foundation/BundleInfo.hpp"

#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"

namespace zavrino::platform {
namespace {

TEST(BundleInfoTest, ReadsTheInformationPropertyListOfABundle) {
    struct Case {
        const char* name;
        std::optional<std::string> plist;
        std::optional<std::string> identifier;
    };
    const Case cases[] = {
        {"XML list",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
         "<string>com.quillmarsh.zavrino</string><key>LSUIElement</key><true/></dict></plist>",
         "com.quillmarsh.zavrino"},
        {"no list", std::nullopt, std::nullopt},
        {"unreadable list", "<plist><dict>", std::nullopt},
        {"root is not a dictionary", "<plist><array/></plist>", std::nullopt},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        auto bundle = dir / "Zavrino.app";
        // Without a list even the bundle folder is not created, so that case also covers a path
        // that does not exist.
        if (c.plist) {
            createDirectories(bundle / "Contents", 0755);
            atomicWrite(bundle / "Contents" / "Info.plist", *c.plist);
        }
        BundleInfo info = BundleInfo::read(bundle);
        EXPECT_EQ(info.string("CFBundleIdentifier"), c.identifier) << c.name;
        // In the first case the key is present but holds a boolean, which must not be turned into
        // text.
        EXPECT_EQ(info.string("LSUIElement"), std::nullopt) << c.name << ": not text";
    }
}

}  // namespace
}  // namespace zavrino::platform
