/*
 * Checks how a caught exception becomes a setup issue and how that issue is put into words. An
 * error, often a chain of nested ones built by chainOf, goes through fromError, which picks a
 * kind, copies the outermost domain and code, and stores shortened text for the detail and the
 * nested errors. The issue's message is then looked up from its kind, its detail and, where an
 * administrator installs the service, the place the bundle must lie. The tests share no state, so
 * they can run in any order.
 */
#include "app/setup/SetupIssue.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ErrorChain.hpp"
#include "app/setup/LidHelperConnectionError.hpp"
#include "foundation/UnicodeText.hpp"

namespace zavrino {
namespace {

// Five code points, three emoji with two zero-width joiners between them, in 18 bytes of UTF-8
// that readers see as one character. A cut made by bytes or by code points would split it, so the
// length tests place it exactly on the limit.
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";

// The chain has eleven links. The first fills the issue's own domain and code, the next eight are
// listed as underlying, and the last two are dropped.
TEST(SetupIssueTest, FromErrorListsAtMostEightUnderlyingErrorsOutermostFirst) {
    // The top-level error and ten nested ones; each domain longer than 256 characters, one of them with
    // an emoji of several code points straddling the cut.
    std::vector<ChainLink> links{{"SMAppServiceErrorDomain", 1}};
    // Level 1 gives 'b' with code -1 and level 8 gives 'i' with code -8, so both the letter and
    // the code of an entry tell which link it came from.
    for (int level = 1; level <= 10; ++level)
        links.push_back({std::string(300, static_cast<char>('a' + level)), -level});
    // The second nested error gets 255 letters and then the emoji as character 256. The cut must
    // keep the emoji whole and drop "tail".
    links[2].domain = std::string(255, 'e') + kFamily + "tail";

    const SetupIssue issue = SetupIssue::fromError(chainOf(links), SetupIssueStage::registering);

    ASSERT_EQ(issue.underlying.size(), 8u);
    // An entry is the domain, a slash and the code. The limit of 256 applies to the domain alone,
    // so the code is still complete after a cut.
    EXPECT_EQ(issue.underlying[0], std::string(256, 'b') + "/-1");
    EXPECT_EQ(issue.underlying[1], std::string(255, 'e') + kFamily + "/-2");
    EXPECT_EQ(issue.underlying[7], std::string(256, 'i') + "/-8");
    // Searching for the last slash removes the code before counting. The emoji entry counts 256
    // characters too, although it takes 255 + 18 = 273 bytes.
    for (const auto& entry : issue.underlying)
        EXPECT_EQ(platform::characterCount(entry.substr(0, entry.rfind('/'))), 256u);
    // The top-level error appears here and is not repeated in the underlying list, whose first
    // entry has code -1.
    EXPECT_EQ(issue.domain, "SMAppServiceErrorDomain");
    EXPECT_EQ(issue.code, 1);
    // No kind was passed in, so this one is derived from the service management domain at the top
    // of the chain.
    EXPECT_EQ(issue.kind, SetupIssueKind::registration);
    EXPECT_EQ(issue.stage, SetupIssueStage::registering);
}

// The issue's own domain is kept at any length tried here, 5000 characters, unlike nested domains,
// which stop at 256. Code that compares domains can therefore rely on the top one being complete.
TEST(SetupIssueTest, FromErrorKeepsTheDomainWholeAndCutsTheDetail) {
    const std::string domain(5000, 'd');
    const std::string description = std::string(4095, 'x') + kFamily + "more";
    // The third argument fixes the kind. Without it the kind would be worked out from the error,
    // and this made-up domain is none that the classification table below recognises.
    const SetupIssue issue = SetupIssue::fromError(platform::PlatformError(domain, 7, description),
                                                   SetupIssueStage::verifying, SetupIssueKind::timedOut);
    EXPECT_EQ(issue.kind, SetupIssueKind::timedOut);
    EXPECT_EQ(issue.domain, domain);
    EXPECT_EQ(issue.code, 7);
    // The detail ends after 4096 characters: 4095 letters plus the emoji, which makes 4113 bytes.
    // "more" is gone.
    EXPECT_EQ(issue.detail, std::string(4095, 'x') + kFamily);
    // An error with nothing nested in it leaves the list empty; the top-level error is not listed
    // as its own cause.
    EXPECT_TRUE(issue.underlying.empty());
}

TEST(SetupIssueTest, FromErrorPresentsTheApplicationsOwnErrors) {
    const SetupIssue issue =
        SetupIssue::fromError(LidHelperConnectionError(LidHelperConnectionError::Kind::identityUnavailable),
                              SetupIssueStage::verifying);
    // Comparing whole issues pins each field at once, including the numeric code and the
    // user-facing sentence taken over as the detail. A change to the code that belongs to
    // identityUnavailable shows up here.
    EXPECT_EQ(issue, (SetupIssue{SetupIssueKind::identityUnavailable,
                                 SetupIssueStage::verifying,
                                 "Zavrino.LidHelperConnectionError",
                                 4,
                                 "The background service needs to be reinstalled.",
                                 {}}));
}

// The order of precedence is the point: what the connection classification recognises anywhere it
// looks in the chain comes before the service management domain, and that comes before unknown.
TEST(SetupIssueTest, KindFromErrorPrefersRecognisedConnectionErrors) {
    using Kind = LidHelperConnectionError::Kind;
    struct Case {
        const char* what;
        // An exception_ptr lets one table hold errors of different classes without slicing them to
        // a common base.
        std::exception_ptr error;
        SetupIssueKind expected;
    };
    // Service management over Cocoa code 4102 becomes signatureRejected, not registration, and a
    // -67065 two levels down is still found. Code 4099 beneath service management does not
    // override it, so that stays registration. The service management domain counts only as the
    // outermost link: below "X" it gives unknown.
    const Case cases[] = {
        {"unavailable", std::make_exception_ptr(LidHelperConnectionError(Kind::unavailable)),
         SetupIssueKind::unavailable},
        {"incompatible", std::make_exception_ptr(LidHelperConnectionError(Kind::incompatible)),
         SetupIssueKind::incompatible},
        {"timed out", std::make_exception_ptr(LidHelperConnectionError(Kind::timedOut)),
         SetupIssueKind::timedOut},
        {"signature rejected", std::make_exception_ptr(LidHelperConnectionError(Kind::signatureRejected)),
         SetupIssueKind::signatureRejected},
        {"identity unavailable", std::make_exception_ptr(LidHelperConnectionError(Kind::identityUnavailable)),
         SetupIssueKind::identityUnavailable},
        {"invalid identity", std::make_exception_ptr(LidHelperConnectionError(Kind::invalidIdentity)),
         SetupIssueKind::invalidInstallation},
        {"invalid installation", std::make_exception_ptr(LidHelperConnectionError(Kind::invalidInstallation)),
         SetupIssueKind::invalidInstallation},
        {"service management", std::make_exception_ptr(chainOf({{"SMAppServiceErrorDomain", 1}})),
         SetupIssueKind::registration},
        {"service management over a requirement failure",
         std::make_exception_ptr(chainOf({{"SMAppServiceErrorDomain", 1}, {"NSCocoaErrorDomain", 4102}})),
         SetupIssueKind::signatureRejected},
        {"service management over no such code",
         std::make_exception_ptr(
             chainOf({{"SMAppServiceErrorDomain", 1}, {"X", 1}, {"NSOSStatusErrorDomain", -67065}})),
         SetupIssueKind::identityUnavailable},
        {"service management over an invalidated connection",
         std::make_exception_ptr(chainOf({{"SMAppServiceErrorDomain", 1}, {"NSCocoaErrorDomain", 4099}})),
         SetupIssueKind::registration},
        {"service management below the top",
         std::make_exception_ptr(chainOf({{"X", 1}, {"SMAppServiceErrorDomain", 1}})),
         SetupIssueKind::unknown},
        {"interrupted connection", std::make_exception_ptr(chainOf({{"NSCocoaErrorDomain", 4097}})),
         SetupIssueKind::unavailable},
        {"something else", std::make_exception_ptr(std::runtime_error("boom")), SetupIssueKind::unknown},
    };
    for (const auto& c : cases) {
        // Throwing again is the way to get a reference to the stored exception with its full type,
        // which the classification needs.
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& error) {
            EXPECT_EQ(SetupIssueKind::fromError(error), c.expected) << c.what;
            // When no kind is passed, building an issue must arrive at the same kind as asking for
            // the kind directly.
            EXPECT_EQ(SetupIssue::fromError(error, SetupIssueStage::unknown).kind, c.expected) << c.what;
        }
    }
}

TEST(SetupIssueTest, MessagesByKind) {
    const std::string attention = "The background service needs attention. Please try again.";
    const std::string reinstall = "The background service needs to be reinstalled.";
    struct Case {
        SetupIssueKind kind;
        // Absent and empty are different inputs. For cleanup, no detail selects the standard
        // sentence, while an empty detail is shown as it is, giving an empty message.
        std::optional<std::string> detail;
        std::string message;
    };
    // Details replace the standard sentence for cleanup, conflict and remoteUnknown. For the other
    // kinds tried with one, such as registration and unknown, the detail is left out of the
    // message, so raw system text does not reach the user.
    const Case cases[] = {
        {SetupIssueKind::installationLocation, std::nullopt,
         "Move Zavrino to Applications before setting up the background service."},
        {SetupIssueKind::invalidInstallation, std::nullopt, attention},
        {SetupIssueKind::invalidInstallation, "Files missing", attention},
        {SetupIssueKind::signatureRejected, "detail", reinstall},
        {SetupIssueKind::identityUnavailable, std::nullopt, reinstall},
        {SetupIssueKind::incompatible, std::nullopt, reinstall},
        {SetupIssueKind::unavailable, "detail", "The background service could not be reached."},
        {SetupIssueKind::timedOut, std::nullopt, "The background service did not respond in time."},
        {SetupIssueKind::authorization, std::nullopt,
         "Allow Zavrino in System Settings \xE2\x86\x92 General \xE2\x86\x92 Login Items & Extensions."},
        {SetupIssueKind::registration, "detail", attention},
        {SetupIssueKind::unknown, "detail", attention},
        {SetupIssueKind::cleanup, std::nullopt,
         "The system sleep setting could not be restored. Retry cleanup before quitting or updating."},
        {SetupIssueKind::cleanup, "", ""},
        {SetupIssueKind::cleanup, "The lease is still held.", "The lease is still held."},
        {SetupIssueKind::conflict, std::nullopt, attention},
        {SetupIssueKind::conflict, "Another owner.", "Another owner."},
        {SetupIssueKind::remoteUnknown, std::nullopt, attention},
        {SetupIssueKind::remoteUnknown, "", ""},
        {SetupIssueKind::remoteUnknown, "Could not ask.", "Could not ask."},
    };
    for (const auto& c : cases) {
        SetupIssue issue = SetupIssue::make(c.kind, SetupIssueStage::cleanup);
        // Set directly on the finished issue, so the message is tested with exactly this value,
        // whatever make does to a detail.
        issue.detail = c.detail;
        EXPECT_EQ(issue.message(), c.message) << c.kind.toString() << " " << c.detail.value_or("(none)");
    }
}

TEST(SetupIssueTest, WhereAnAdministratorInstallsTheServiceTheLocationSaysWhereTheBundleMustLie) {
    // Of the four values, the expected sentences use just the third, the bundle's path.
    const platform::ServiceAdministration administration{"enable", "disable", "/opt/Zavrino.app", "restore"};
    // Without a detail the issue means that the bundle is not in its place, so the sentence says
    // where to put it. With a detail, as in the next check, a copy is there but something in it is
    // at fault, and the advice changes to repairing its ownership.
    EXPECT_EQ(
        SetupIssue::make(SetupIssueKind::installationLocation, SetupIssueStage::inspecting)
            .message(administration),
        "Install Zavrino as /opt/Zavrino.app, owned by root and writable by no one else, before setting up "
        "the background service.");
    // The copy installed there, with what is at fault in it.
    EXPECT_EQ(
        SetupIssue::make(SetupIssueKind::installationLocation, SetupIssueStage::inspecting,
                         "/opt/Zavrino.app/Contents/MacOS is owned by user 1500, not root")
            .message(administration),
        "The installed copy at /opt/Zavrino.app is not root's alone: an administrator makes everything in "
        "it owned by root and writable by no one else, with no links, before setting up the background "
        "service.");
    // Every other sentence is the same on both systems.
    for (const SetupIssueKind kind : {SetupIssueKind::unavailable, SetupIssueKind::registration}) {
        const SetupIssue issue = SetupIssue::make(kind, SetupIssueStage::inspecting);
        EXPECT_EQ(issue.message(administration), issue.message()) << kind.toString();
    }
}

// The position in each list is the numeric value of the case, so a case inserted or moved in
// either enumeration needs the same change here.
TEST(SetupIssueTest, KindsAndStagesAreNamedByTheirCases) {
    const std::vector<std::string> kinds{"installationLocation",
                                         "invalidInstallation",
                                         "signatureRejected",
                                         "identityUnavailable",
                                         "incompatible",
                                         "unavailable",
                                         "timedOut",
                                         "authorization",
                                         "registration",
                                         "cleanup",
                                         "conflict",
                                         "remoteUnknown",
                                         "unknown"};
    for (std::size_t index = 0; index < kinds.size(); ++index) {
        const SetupIssueKind kind(static_cast<SetupIssueKind::Value>(index));
        EXPECT_EQ(kind.toString(), kinds[index]);
        // Names must survive the way there and back, since toString and fromString are checked as
        // inverses for each listed case.
        EXPECT_EQ(SetupIssueKind::fromString(kinds[index]), kind);
    }
    const std::vector<std::string> stages{"inspecting", "preparing", "unregistering", "registering",
                                          "verifying",  "approval",  "cleanup",       "unknown"};
    for (std::size_t index = 0; index < stages.size(); ++index) {
        const SetupIssueStage stage(static_cast<SetupIssueStage::Value>(index));
        EXPECT_EQ(stage.toString(), stages[index]);
        EXPECT_EQ(SetupIssueStage::fromString(stages[index]), stage);
    }
    // Matching is by exact case, and a name that fits none gives an empty result. It is not turned
    // into the unknown case, so callers have to handle it.
    EXPECT_FALSE(SetupIssueKind::fromString("Unknown"));
    EXPECT_FALSE(SetupIssueStage::fromString(""));
}

// The limit of 4096 characters holds for details passed to make as well as for those taken from
// errors.
TEST(SetupIssueTest, MakeCutsTheDetail) {
    EXPECT_EQ(
        SetupIssue::make(SetupIssueKind::cleanup, SetupIssueStage::cleanup, std::string(5000, 'm')).detail,
        std::string(4096, 'm'));
    const SetupIssue bare = SetupIssue::make(SetupIssueKind::unknown, SetupIssueStage::inspecting);
    // Each of these optionals must be absent. A detail that is present but empty would fail here,
    // as it must, because it changes the message.
    EXPECT_FALSE(bare.detail || bare.domain || bare.code);
    EXPECT_TRUE(bare.underlying.empty());
}

}  // namespace
}  // namespace zavrino
