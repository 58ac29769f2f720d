/*
 * Checks that reading a file returns its content, and that failures arrive as FoundationError with
 * a code and a sentence for the user. A missing file and a missing folder above it share one code,
 * while reading a folder gives the unknown code and a shorter sentence.
 */
#include "foundation/FoundationError.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "TempDir.hpp"

namespace zavrino::platform {
namespace {

TEST(FoundationErrorTest, ReadingAFileReportsTheFoundationCodes) {
    testing::TempDir dir;
    std::ofstream(dir / "present.plist") << "content";
    EXPECT_EQ(readContentsOfFile(dir / "present.plist"), "content");

    struct Case {
        std::filesystem::path path;
        FoundationError::Code code;
        std::string description;
    };
    // The sentence names only the last part of the path: "no-folder" does not appear in the second
    // text.
    const Case cases[] = {
        {dir / "missing.plist", FoundationError::Code::fileReadNoSuchFile,
         "The file “missing.plist” couldn’t be opened because there is no such file."},
        {dir / "no-folder" / "prefs.plist", FoundationError::Code::fileReadNoSuchFile,
         "The file “prefs.plist” couldn’t be opened because there is no such file."},
        {dir.path(), FoundationError::Code::fileReadUnknown,
         "The file “" + dir.path().filename().string() + "” couldn’t be opened."},
    };
    for (const auto& c : cases) {
        try {
            readContentsOfFile(c.path);
            // Unlike FAIL, this does not return, so the remaining cases still run.
            ADD_FAILURE() << c.path << " read";
        } catch (const FoundationError& error) {
            EXPECT_EQ(error.code(), c.code) << c.path;
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

}  // namespace
}  // namespace zavrino::platform
