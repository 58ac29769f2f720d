#pragma once

#include <array>
#include <exception>
#include <string_view>

#include "app/setup/NamedCases.hpp"

namespace zavrino {

struct SetupIssueKindCases {
    enum Value {
        installationLocation,
        invalidInstallation,
        signatureRejected,
        identityUnavailable,
        incompatible,
        unavailable,
        timedOut,
        authorization,
        registration,
        cleanup,
        conflict,
        remoteUnknown,
        unknown
    };
    static constexpr std::array<std::string_view, 13> kNames{"installationLocation",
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

    /// The kind an error stands for: the matching kind when `LidHelperConnectionError::classify`
    /// recognises it (`invalidIdentity` counting as `invalidInstallation`), else `registration` for an
    /// error of the service management's domain "SMAppServiceErrorDomain" (the error itself, not its
    /// underlying ones), else `unknown`.
    static NamedCases<SetupIssueKindCases> fromError(const std::exception& error);
};

/// What went wrong with the background service; decides the sentence shown and the remedy offered.
using SetupIssueKind = NamedCases<SetupIssueKindCases>;

}  // namespace zavrino
