#pragma once

#include <string_view>

#include "platform/SoftwareUpdater.hpp"

namespace zavrino::platform {

/// The software-update framework's standard controller: made without starting, started once.
class SoftwareUpdateController {
  public:
    /// Keys of the application's information property list that configure the framework.
    static constexpr std::string_view kFeedAddressInfoKey = "SoftwareUpdateFeedAddress";
    static constexpr std::string_view kPublicKeyInfoKey = "SoftwareUpdatePublicKey";

    /// The framework's user-defaults keys, in the application's own domain.
    static constexpr std::string_view kAutomaticChecksKey = "softwareUpdateAutomaticChecks";
    static constexpr std::string_view kAutomaticallyUpdateKey = "softwareUpdateAutomaticallyUpdate";
    static constexpr std::string_view kCheckIntervalKey = "softwareUpdateCheckInterval";
    static constexpr std::string_view kHasLaunchedBeforeKey = "softwareUpdateHasLaunchedBefore";
    static constexpr std::string_view kLastCheckDateKey = "softwareUpdateLastCheckDate";
    static constexpr std::string_view kUpdateGroupIdentifierKey = "softwareUpdateGroupIdentifier";
    static constexpr std::string_view kSkippedVersionKey = "softwareUpdateSkippedVersion";
    static constexpr std::string_view kSkippedMajorVersionKey = "softwareUpdateSkippedMajorVersion";
    static constexpr std::string_view kSkippedMajorSubreleaseVersionKey =
        "softwareUpdateSkippedMajorSubreleaseVersion";
    static constexpr std::string_view kDefaultsKeys[] = {
        kAutomaticChecksKey,   kAutomaticallyUpdateKey, kCheckIntervalKey,
        kHasLaunchedBeforeKey, kLastCheckDateKey,       kUpdateGroupIdentifierKey,
        kSkippedVersionKey,    kSkippedMajorVersionKey, kSkippedMajorSubreleaseVersionKey,
    };

    virtual ~SoftwareUpdateController() = default;

    /// Starts the updater; throws an Error whose description says why it cannot run.
    virtual void startUpdater() = 0;
    /// The controller's updater; exists before the start.
    virtual SoftwareUpdater& updater() = 0;
    /// A check the person asked for, with the framework's own windows.
    virtual void checkForUpdates() = 0;
};

}  // namespace zavrino::platform
