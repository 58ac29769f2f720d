#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/setup/SetupIssueKind.hpp"
#include "app/setup/SetupIssueStage.hpp"
#include "platform/ServiceAdministration.hpp"

namespace zavrino {

/// One recorded problem of the background-service setup: what went wrong, in which step, and the error
/// it came from, if any. Stored in the registration record, published by the setup and shown through
/// `message()`. Whoever builds one keeps at most 4096 characters of detail and 8 underlying entries
/// (`make` and `fromError` do).
struct SetupIssue {
    static constexpr std::size_t kMaximumDetailCharacters = 4096;
    static constexpr std::size_t kMaximumUnderlyingEntries = 8;
    /// Each underlying entry's domain is cut to this many characters.
    static constexpr std::size_t kMaximumUnderlyingDomainCharacters = 256;

    SetupIssueKind kind;
    SetupIssueStage stage;
    /// Error domain of the failure, when it came from an error; in full.
    std::optional<std::string> domain;
    std::optional<std::int64_t> code;
    /// Technical description.
    std::optional<std::string> detail;
    /// The nested underlying errors, outermost first, each "<domain>/<code>".
    std::vector<std::string> underlying;

    /// An issue that did not come from an error, with `detail` cut to its first 4096 characters.
    static SetupIssue make(SetupIssueKind kind, SetupIssueStage stage,
                           std::optional<std::string_view> detail = std::nullopt);
    /// Describes a caught error (seen as a platform error object): its domain and code, its localized
    /// description cut to 4096 characters as the detail, and up to 8 of its underlying errors (the error
    /// itself not listed). Without `kind`, the kind `SetupIssueKind::fromError` derives.
    static SetupIssue fromError(const std::exception& error, SetupIssueStage stage,
                                std::optional<SetupIssueKind> kind = std::nullopt);
    /// The first 4096 characters of `text`.
    static std::string limitDetail(std::string_view text);

    /// One sentence for the user: a fixed localized sentence by kind; `cleanup`, `conflict` and
    /// `remoteUnknown` show their own detail, unchanged, when they have one (even an empty one). Where an
    /// administrator installs the background service (`administration`), the location's sentence says
    /// where the bundle must lie instead of "Applications"; with a detail (what is at fault in the copy
    /// installed there), it says that copy is not root's alone.
    std::string message(
        const std::optional<platform::ServiceAdministration>& administration = std::nullopt) const;

    friend bool operator==(const SetupIssue&, const SetupIssue&) = default;
};

}  // namespace zavrino
