/*
 * Builds setup issues, either from plain facts or from a caught error, and turns a stored issue
 * into the sentence shown to the user. Both builders cut the detail to its limit through the same
 * helper, so `message` can return it as it stands. The kind chooses the sentence; the stage,
 * domain, code and underlying entries are recorded but do not affect it.
 */
#include "app/setup/SetupIssue.hpp"

#include <utility>

#include "foundation/Localized.hpp"
#include "foundation/UnicodeText.hpp"
#include "platform/PresentAsPlatformError.hpp"

namespace zavrino {

SetupIssue SetupIssue::make(SetupIssueKind kind, SetupIssueStage stage,
                            std::optional<std::string_view> detail) {
    // Filled by position: domain, code and detail start absent and the underlying list empty.
    SetupIssue issue{kind, stage, std::nullopt, std::nullopt, std::nullopt, {}};
    // Tests presence, not content, so an empty detail stays a present one, which `message` treats
    // differently from none.
    if (detail)
        issue.detail = limitDetail(*detail);
    return issue;
}

SetupIssue SetupIssue::fromError(const std::exception& error, SetupIssueStage stage,
                                 std::optional<SetupIssueKind> kind) {
    const platform::PlatformError presented = platform::presentAsPlatformError(error);
    std::vector<std::string> underlying;
    // Starts one level below the error itself and ends at the innermost error or at the limit: of
    // 10 nested errors the outermost 8 are kept.
    for (const platform::PlatformError* inner = presented.underlying();
         inner && underlying.size() < kMaximumUnderlyingEntries; inner = inner->underlying()) {
        underlying.push_back(platform::prefixCharacters(inner->domain(), kMaximumUnderlyingDomainCharacters) +
                             "/" + std::to_string(inner->code()));
    }
    // Without a given kind, the kind is derived from the caught error, not from `presented`, so
    // the classification works on the original object.
    return SetupIssue{kind ? *kind : SetupIssueKind::fromError(error),
                      stage,
                      presented.domain(),
                      presented.code(),
                      limitDetail(presented.localizedDescription()),
                      std::move(underlying)};
}

std::string SetupIssue::limitDetail(std::string_view text) {
    return platform::prefixCharacters(text, kMaximumDetailCharacters);
}

std::string SetupIssue::message(const std::optional<platform::ServiceAdministration>& administration) const {
    switch (kind.value()) {
        case SetupIssueKind::installationLocation:
            // Must come before the test for `administration` alone, which would also match here
            // and hide the sentence about the faulty copy.
            if (administration && detail)
                return localizedFormat(
                    "The installed copy at %@ is not root's alone: an administrator makes everything in "
                    "it owned by root and writable by no one else, with no links, before setting up the "
                    "background service.",
                    "the bundle's location", administration->bundleLocation.string());
            if (administration)
                return localizedFormat(
                    "Install Zavrino as %@, owned by root and writable by no one else, before "
                    "setting up the background service.",
                    "the bundle's location", administration->bundleLocation.string());
            return localized("Move Zavrino to Applications before setting up the background service.");
        case SetupIssueKind::signatureRejected:
        case SetupIssueKind::identityUnavailable:
        case SetupIssueKind::incompatible:
            return localized("The background service needs to be reinstalled.");
        case SetupIssueKind::unavailable:
            return localized("The background service could not be reached.");
        case SetupIssueKind::timedOut:
            return localized("The background service did not respond in time.");
        case SetupIssueKind::authorization:
            return localized("Allow Zavrino in System Settings → General → Login Items & Extensions.");
        case SetupIssueKind::cleanup:
            // The detail is returned without a localization lookup, so whoever sets it for this
            // kind supplies text meant for the user.
            if (detail)
                return *detail;
            return localized(
                "The system sleep setting could not be restored. Retry cleanup before quitting or updating.");
        case SetupIssueKind::conflict:
        case SetupIssueKind::remoteUnknown:
            if (detail)
                return *detail;
            // With no detail to show, these two kinds fall back to the general sentence after the
            // switch.
            break;
        case SetupIssueKind::invalidInstallation:
        case SetupIssueKind::registration:
        case SetupIssueKind::unknown:
            break;
    }
    // Also covers a kind value outside the enumeration, so each path returns a text.
    return localized("The background service needs attention. Please try again.");
}

}  // namespace zavrino
