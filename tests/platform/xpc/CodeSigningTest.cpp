#include "platform/xpc/CodeSigning.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "Eventually.hpp"
#include "TempDir.hpp"

namespace zavrino::platform {
namespace {

using Kind = CodeSigningError::Kind;

TEST(CodeRequirementTest, ParsesTheRequirementFormsTheProgramsUse) {
    auto requirement = CodeRequirement::parse(
        "anchor apple generic and identifier \"com.quillmarsh.zavrino\" and certificate leaf[subject.OU] = "
        "\"R8KD2MW7JH\"");
    ASSERT_TRUE(requirement);
    EXPECT_TRUE(requirement->anchored);
    EXPECT_EQ(requirement->identifier, "com.quillmarsh.zavrino");
    EXPECT_EQ(requirement->teamIdentifier, "R8KD2MW7JH");

    for (const char* bad :
         {"", "anchor apple", "identifier com.x", "identifier \"a\" or identifier \"b\"",
          "identifier \"a\" and identifier \"b\"", "anchor apple generic and", "certificate leaf = \"T\""}) {
        EXPECT_FALSE(CodeRequirement::parse(bad)) << bad;
    }
}

class CodeSigningTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CodeSigning::generateKey(dir / "key.pem", dir / "anchor.pem");
        CodeSigning::generateKey(dir / "other-key.pem", dir / "other-anchor.pem");
        std::ofstream(dir / "program") << "the program's bytes";
    }
    Kind failure(const CodeSigning& signing, const std::string& requirement) {
        try {
            signing.check(dir / "program", requirement);
        } catch (const CodeSigningError& error) {
            return error.kind();
        }
        ADD_FAILURE() << "accepted";
        return Kind::noTrustAnchor;
    }

    testing::TempDir dir;
    const std::string app =
        "anchor apple generic and identifier \"com.quillmarsh.zavrino\" and certificate leaf[subject.OU] = "
        "\"R8KD2MW7JH\"";
};

TEST_F(CodeSigningTest, AcceptsOnlyWhatTheAnchorSignedForThatIdentifierAndTeam) {
    CodeSigning machine(dir / "anchor.pem");
    EXPECT_EQ(failure(machine, app), Kind::notSigned);

    CodeSigning::sign(dir / "program", "com.quillmarsh.zavrino", "R8KD2MW7JH", dir / "key.pem");
    EXPECT_NO_THROW(machine.check(dir / "program", app));
    EXPECT_EQ(failure(machine, "identifier \"com.quillmarsh.zavrino.lid-helper\""),
              Kind::requirementNotSatisfied);
    EXPECT_EQ(failure(machine, "certificate leaf[subject.OU] = \"OTHERTEAM1\""),
              Kind::requirementNotSatisfied);
    EXPECT_EQ(failure(machine, "anchor apple"), Kind::invalidRequirement);
    EXPECT_EQ(failure(CodeSigning(dir / "other-anchor.pem"), app), Kind::invalidSignature);
    EXPECT_EQ(failure(CodeSigning(dir / "missing.pem"), app), Kind::noTrustAnchor);

    std::ofstream(dir / "program", std::ios::app) << " changed";
    EXPECT_EQ(failure(machine, app), Kind::invalidSignature);
}

TEST_F(CodeSigningTest, ARecordSignedByAnotherKeyOrAlteredIsRefused) {
    CodeSigning machine(dir / "anchor.pem");
    CodeSigning::sign(dir / "program", "com.quillmarsh.zavrino", "OTHERTEAM1", dir / "other-key.pem");
    EXPECT_EQ(failure(machine, app), Kind::invalidSignature);

    CodeSigning::sign(dir / "program", "com.quillmarsh.zavrino", "OTHERTEAM1", dir / "key.pem");
    auto path = CodeSigning::signaturePath(dir / "program");
    std::ifstream in(path);
    std::string record((std::istreambuf_iterator<char>(in)), {});
    auto at = record.find("OTHERTEAM1");
    record.replace(at, 10, "R8KD2MW7JH");
    std::ofstream(path, std::ios::trunc) << record;
    EXPECT_EQ(failure(machine, app), Kind::invalidSignature);
}

TEST_F(CodeSigningTest, AProgramLargerThanAnyWeBuildIsRefusedBeforeItIsRead) {
    CodeSigning machine(dir / "anchor.pem");
    CodeSigning::sign(dir / "program", "com.quillmarsh.zavrino", "R8KD2MW7JH", dir / "key.pem");
    // A genuine record beside a sparse file of any size would otherwise make every check read it all.
    const auto huge = dir / "huge";
    { std::ofstream(huge) << "x"; }
    std::filesystem::resize_file(huge, CodeSigning::kMaximumProgramBytes + 1);
    std::filesystem::copy_file(CodeSigning::signaturePath(dir / "program"), CodeSigning::signaturePath(huge));
    try {
        machine.check(huge, app);
        ADD_FAILURE() << "accepted";
    } catch (const CodeSigningError& error) {
        EXPECT_EQ(error.kind(), Kind::tooBig);
        EXPECT_STREQ(error.what(), "code is too big for current signing format");
    }
}

TEST_F(CodeSigningTest, AProgramIsReadOncePerStateOfItsFileAndARewriteIsNoticedWhateverItPutsBack) {
    CodeSigning machine(dir / "anchor.pem");
    CodeSigning::sign(dir / "program", "com.quillmarsh.zavrino", "R8KD2MW7JH", dir / "key.pem");
    const int program = ::open((dir / "program").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(program, 0);
    EXPECT_TRUE(machine.mustDigest(program));
    // Once the file has settled, one check is enough for every copy of the verifier.
    const CodeSigning copy = machine;
    ASSERT_TRUE(testing::eventually([&] {
        copy.check(program, dir / "program", *CodeRequirement::parse(app));
        return !machine.mustDigest(program);
    }));
    EXPECT_NO_THROW(machine.check(dir / "program", app));

    // The same size and the same modification time, other bytes: only the change time tells.
    struct stat before {};
    ASSERT_EQ(::fstat(program, &before), 0);
    {
        std::ofstream rewrite(dir / "program", std::ios::in | std::ios::out | std::ios::binary);
        rewrite.seekp(0);
        rewrite << "T";
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "program").c_str(), times, 0), 0);
    EXPECT_TRUE(machine.mustDigest(program));
    EXPECT_EQ(failure(machine, app), Kind::invalidSignature);
    ::close(program);
}

}  // namespace
}  // namespace zavrino::platform
