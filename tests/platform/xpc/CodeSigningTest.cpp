/*
 * Signs small files with freshly made keys and checks them against requirements, expecting either
 * acceptance or one particular kind of refusal. A signature is a record kept in a file beside the
 * program, so the tests can remove, swap or edit it apart from the program's bytes. A check
 * settles the record and the requirement before it reads the program, and later checks may rest on
 * a remembered result. The last tests pin down when such a result holds and which change to the
 * program, record or anchor ends it.
 */
#include "platform/xpc/CodeSigning.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <stop_token>
#include <utility>

#include "Eventually.hpp"
#include "TempDir.hpp"
#include "foundation/FileDescriptor.hpp"
#include "runtime/CancellationError.hpp"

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

    // Each of these comes close to an accepted form: no text at all, an anchor without "generic",
    // an unquoted identifier, "or" in place of "and", the same clause twice, a dangling "and", a
    // leaf without its subject field. Parsing answers with nothing rather than with the part it
    // understood.
    for (const char* bad :
         {"", "anchor apple", "identifier com.x", "identifier \"a\" or identifier \"b\"",
          "identifier \"a\" and identifier \"b\"", "anchor apple generic and", "certificate leaf = \"T\""}) {
        EXPECT_FALSE(CodeRequirement::parse(bad)) << bad;
    }
}

class CodeSigningTest : public ::testing::Test {
  protected:
    // Two unrelated key pairs let a test make a record that is well formed yet signed by the wrong
    // key. The program starts unsigned; each test signs it when it needs to.
    void SetUp() override {
        CodeSigning::generateKey(dir / "key.pem", dir / "anchor.pem");
        CodeSigning::generateKey(dir / "other-key.pem", dir / "other-anchor.pem");
        std::ofstream(dir / "program") << "the program's bytes";
    }
    // Turns a refusal into its kind, so that a test can compare it in one line. Exceptions of
    // other types pass through and fail the test.
    Kind failure(const CodeSigning& signing, const std::string& requirement) {
        try {
            signing.check(dir / "program", requirement);
        } catch (const CodeSigningError& error) {
            return error.kind();
        }
        // The value returned below is only a filler. Without this failure, a test that expects
        // noTrustAnchor would pass even if the program had been accepted.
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
    // The record is genuine here and in the next check; it merely names another identifier or team
    // than the one asked for, which is a different refusal from a bad signature.
    EXPECT_EQ(failure(machine, "identifier \"com.quillmarsh.zavrino.lid-helper\""),
              Kind::requirementNotSatisfied);
    EXPECT_EQ(failure(machine, "certificate leaf[subject.OU] = \"OTHERTEAM1\""),
              Kind::requirementNotSatisfied);
    EXPECT_EQ(failure(machine, "anchor apple"), Kind::invalidRequirement);
    // An anchor that is present but belongs to another key makes the signature invalid, while an
    // anchor file that is missing leaves nothing to verify with.
    EXPECT_EQ(failure(CodeSigning(dir / "other-anchor.pem"), app), Kind::invalidSignature);
    EXPECT_EQ(failure(CodeSigning(dir / "missing.pem"), app), Kind::noTrustAnchor);

    // Appending leaves the record as it was, so only the program's bytes can be the cause of this
    // refusal.
    std::ofstream(dir / "program", std::ios::app) << " changed";
    EXPECT_EQ(failure(machine, app), Kind::invalidSignature);
}

TEST_F(CodeSigningTest, ARecordSignedByAnotherKeyOrAlteredIsRefused) {
    CodeSigning machine(dir / "anchor.pem");
    CodeSigning::sign(dir / "program", "com.quillmarsh.zavrino", "OTHERTEAM1", dir / "other-key.pem");
    EXPECT_EQ(failure(machine, app), Kind::invalidSignature);

    // The right key signs this time, for another team. Editing the team afterwards makes the
    // record claim just what the requirement asks, so the refusal has to come from the signature
    // over the record's text.
    CodeSigning::sign(dir / "program", "com.quillmarsh.zavrino", "OTHERTEAM1", dir / "key.pem");
    auto path = CodeSigning::signaturePath(dir / "program");
    std::ifstream in(path);
    std::string record((std::istreambuf_iterator<char>(in)), {});
    // Relies on the record holding the team as plain text; if it did not, replace would throw for
    // a position past the end. Both teams have 10 characters, so the record keeps its length and
    // layout.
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
    // One byte above the limit is the smallest size that must be refused. Growing the file this
    // way writes no data, so the test stays quick.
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
    // The descriptor stays open to the end of the test and goes on naming the same file, because
    // the rewrite below happens in place.
    const int program = ::open((dir / "program").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(program, 0);
    EXPECT_TRUE(machine.mustDigest(program));
    // Once the file has settled, one check is enough for every copy of the verifier.
    const CodeSigning copy = machine;
    // One check may not be enough: a result is not kept while the file's last change is too
    // recent. The check runs through the copy and the question goes to the original, which shows
    // that the two share what they remember.
    ASSERT_TRUE(testing::eventually([&] {
        copy.check(program, dir / "program", *CodeRequirement::parse(app));
        return !machine.mustDigest(program);
    }));
    EXPECT_NO_THROW(machine.check(dir / "program", app));

    // The same size and the same modification time, other bytes: only the change time tells.
    struct stat before {};
    ASSERT_EQ(::fstat(program, &before), 0);
    {
        // Opening for both input and output keeps the old content, so only the first byte changes,
        // from "t" to "T", and the size stays the same.
        std::ofstream rewrite(dir / "program", std::ios::in | std::ios::out | std::ios::binary);
        rewrite.seekp(0);
        rewrite << "T";
    }
    // Puts back the old access and modification times. The kernel sets the change time to now as
    // it does so, and a program has no call to set that one back.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "program").c_str(), times, 0), 0);
    EXPECT_TRUE(machine.mustDigest(program));
    EXPECT_EQ(failure(machine, app), Kind::invalidSignature);
    ::close(program);
}

/// How `signing` answers for the program at `path`: none when it accepts it, else the refusal and
/// whether it was remembered from before.
std::optional<std::pair<Kind, bool>> verdict(const CodeSigning& signing, const std::filesystem::path& path,
                                             const std::string& requirement) {
    try {
        signing.check(path, requirement);
        return std::nullopt;
    } catch (const CodeSigningError& error) {
        return std::pair{error.kind(), error.remembered()};
    }
}

TEST_F(CodeSigningTest, ARefusalIsRememberedUntilTheProgramItsRecordOrTheAnchorChanges) {
    const CodeSigning machine(dir / "anchor.pem");
    // Repeats the check until the refusal comes from memory. An accepted program gives no verdict,
    // which never equals a pair, so acceptance cannot pass for a remembered refusal.
    const auto remembered = [&](Kind kind) {
        // Files changed within the clock's last tick are looked at again until they have settled.
        return testing::eventually([&] {
            return verdict(machine, dir / "program", app) == std::pair{kind, true};
        });
    };
    EXPECT_EQ(verdict(machine, dir / "program", app), (std::pair{Kind::notSigned, false}));
    EXPECT_TRUE(remembered(Kind::notSigned));
    // Signed since: its record is new, so it is looked at again.
    CodeSigning::sign(dir / "program", "com.quillmarsh.zavrino", "R8KD2MW7JH", dir / "key.pem");
    EXPECT_EQ(verdict(machine, dir / "program", app), std::nullopt);

    // Another program's genuine record beside it: refused for its bytes, then by the files alone.
    std::ofstream(dir / "other") << "other bytes";
    // Signed with the same identifier and team, so the copied record meets the requirement and
    // only the digest of the bytes can differ.
    CodeSigning::sign(dir / "other", "com.quillmarsh.zavrino", "R8KD2MW7JH", dir / "key.pem");
    std::filesystem::copy_file(CodeSigning::signaturePath(dir / "other"),
                               CodeSigning::signaturePath(dir / "program"),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(verdict(machine, dir / "program", app), (std::pair{Kind::invalidSignature, false}));
    EXPECT_TRUE(remembered(Kind::invalidSignature));
    // Rewritten in place to those bytes, the program is looked at again and passes.
    std::ofstream(dir / "program", std::ios::trunc) << "other bytes";
    EXPECT_EQ(verdict(machine, dir / "program", app), std::nullopt);

    // Signed under another anchor: refused until the machine trusts that anchor.
    CodeSigning::sign(dir / "program", "com.quillmarsh.zavrino", "R8KD2MW7JH", dir / "other-key.pem");
    EXPECT_TRUE(remembered(Kind::invalidSignature));
    // The same object is asked again after its anchor file is replaced, so a refusal reached under
    // the old anchor must not outlive it.
    std::filesystem::copy_file(dir / "other-anchor.pem", dir / "anchor.pem",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(verdict(machine, dir / "program", app), std::nullopt);
}

TEST_F(CodeSigningTest, TheRecordAndTheRequirementAreCheckedBeforeTheProgramIsReadAndAReadCanBeGivenUp) {
    const CodeSigning machine(dir / "anchor.pem");
    const FileDescriptor program(::open((dir / "program").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(program.get(), 0);
    // The stop is requested before the first check, so a check that gets as far as reading the
    // program ends in a cancellation. Any other outcome shows that it was decided earlier.
    std::stop_source gaveUp;
    gaveUp.request_stop();
    // Catches refusals only; a cancellation passes through to the caller, where it is expected
    // below.
    const auto check = [&](const std::string& requirement) -> std::optional<Kind> {
        try {
            machine.check(program.get(), dir / "program", *CodeRequirement::parse(requirement),
                          gaveUp.get_token());
            return std::nullopt;
        } catch (const CodeSigningError& error) {
            return error.kind();
        }
    };
    // Refused without reading a byte of the program, though the caller has given up on reading it.
    EXPECT_EQ(check(app), Kind::notSigned);
    CodeSigning::sign(dir / "program", "com.quillmarsh.zavrino", "R8KD2MW7JH", dir / "key.pem");
    EXPECT_EQ(check("identifier \"com.quillmarsh.zavrino.lid-helper\""), Kind::requirementNotSatisfied);
    // A program that must be read is not, and nothing is learnt from it.
    EXPECT_THROW(check(app), runtime::CancellationError);
    // A read given up halfway must leave no result behind, or a later check would rest on bytes
    // that were not seen.
    EXPECT_TRUE(machine.mustDigest(program.get()));
    EXPECT_NO_THROW(machine.check(program.get(), dir / "program", *CodeRequirement::parse(app)));
}

}  // namespace
}  // namespace zavrino::platform
