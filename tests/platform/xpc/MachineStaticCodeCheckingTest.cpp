/*
 * Builds a bundle holding a signed application and a signed helper, then checks that each
 * condition is answered with its own status code. A bundle's path stands for the main executable
 * its Info.plist names, while a program's path stands for itself. The later steps of the test
 * build on one another: each changes the signature, the bytes or the property list left by the
 * step before.
 */
#include "platform/xpc/MachineStaticCodeChecking.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/CodeSigningStatus.hpp"

namespace zavrino::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kFlags =
    StaticCodeChecking::kCheckAllArchitectures | StaticCodeChecking::kStrictValidate;
const std::string kApp =
    "anchor apple generic and identifier \"com.quillmarsh.zavrino\" and certificate leaf[subject.OU] = "
    "\"R8KD2MW7JH\"";
const std::string kHelper =
    "anchor apple generic and identifier \"com.quillmarsh.zavrino.lid-helper\" and certificate "
    "leaf[subject.OU] = \"R8KD2MW7JH\"";

class MachineStaticCodeCheckingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CodeSigning::generateKey(dir / "key.pem", dir / "anchor.pem");
        createDirectories(bundle / "Contents" / "MacOS", 0755);
        atomicWrite(bundle / "Contents" / "Info.plist",
                    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
                    "<string>Zavrino</string></dict></plist>");
        std::ofstream(app) << "the application";
        std::ofstream(helper) << "the helper";
        CodeSigning::sign(app, "com.quillmarsh.zavrino", "R8KD2MW7JH", dir / "key.pem");
        CodeSigning::sign(helper, "com.quillmarsh.zavrino.lid-helper", "R8KD2MW7JH", dir / "key.pem");
    }

    testing::TempDir dir;
    fs::path bundle = dir / "Zavrino.app";
    fs::path app = bundle / "Contents" / "MacOS" / "Zavrino";
    fs::path helper = bundle / "Contents" / "MacOS" / "ZavrinoLidHelper";
    // Made before SetUp has written the anchor, so the anchor has to be read when a check is made
    // and not on construction. It must also stay below the folder, from which its path is formed.
    MachineStaticCodeChecking checks{CodeSigning(dir / "anchor.pem")};
};

TEST_F(MachineStaticCodeCheckingTest, AnswersThePlatformsCodeSigningStatuses) {
    EXPECT_EQ(checks.checkValidity(bundle, kApp, kFlags), CodeSigningStatus::success);
    EXPECT_EQ(checks.checkValidity(app, kApp, kFlags), CodeSigningStatus::success);
    EXPECT_EQ(checks.checkValidity(helper, kHelper, kFlags), CodeSigningStatus::success);
    EXPECT_EQ(checks.checkValidity(helper, kApp, kFlags), CodeSigningStatus::requirementFailed);
    // The helper inside the bundle would meet this requirement, but the bundle answers for its
    // main executable alone.
    EXPECT_EQ(checks.checkValidity(bundle, kHelper, kFlags), CodeSigningStatus::requirementFailed);
    EXPECT_EQ(checks.checkValidity(helper, "identifier", kFlags), CodeSigningStatus::requirementInvalid);
    EXPECT_EQ(checks.checkValidity(dir / "missing", kApp, kFlags), CodeSigningStatus::staticCodeNotFound);
    // One bit more than the accepted flags is enough to refuse the call, though the program and
    // the requirement are good.
    EXPECT_EQ(checks.checkValidity(helper, kHelper, kFlags | 2), CodeSigningStatus::invalidFlags);
    EXPECT_EQ(checks.checkValidity(helper, kHelper, 0), CodeSigningStatus::success);

    // Re-signed by another key, changed after signing, not signed at all.
    CodeSigning::generateKey(dir / "other-key.pem", dir / "other-anchor.pem");
    CodeSigning::sign(helper, "com.quillmarsh.zavrino.lid-helper", "R8KD2MW7JH", dir / "other-key.pem");
    EXPECT_EQ(checks.checkValidity(helper, kHelper, kFlags), CodeSigningStatus::signatureFailed);
    // Signing with the first key again replaces the bad record, so the next failure can only come
    // from the changed bytes.
    CodeSigning::sign(helper, "com.quillmarsh.zavrino.lid-helper", "R8KD2MW7JH", dir / "key.pem");
    std::ofstream(helper, std::ios::app) << " changed";
    EXPECT_EQ(checks.checkValidity(helper, kHelper, kFlags), CodeSigningStatus::signatureFailed);
    // The helper's bytes are still the changed ones, yet the missing record is what gets reported.
    fs::remove(CodeSigning::signaturePath(helper));
    EXPECT_EQ(checks.checkValidity(helper, kHelper, kFlags), CodeSigningStatus::unsigned_);

    // A machine without an anchor verifies nothing; a bundle without a main executable is no code.
    const MachineStaticCodeChecking unanchored{CodeSigning(dir / "no-anchor.pem")};
    EXPECT_EQ(unanchored.checkValidity(app, kApp, kFlags), CodeSigningStatus::signatureNotVerifiable);
    // The application is still there with its valid signature; only the entry that leads to it is
    // gone.
    atomicWrite(bundle / "Contents" / "Info.plist",
                "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
    EXPECT_EQ(checks.checkValidity(bundle, kApp, kFlags), CodeSigningStatus::badBundleFormat);
}

}  // namespace
}  // namespace zavrino::platform
