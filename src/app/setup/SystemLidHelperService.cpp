#include "app/setup/SystemLidHelperService.hpp"

#include <sys/stat.h>

#include "app/setup/LidHelperConnectionError.hpp"
#include "app/setup/LidHelperExchange.hpp"
#include "common/CodeRequirements.hpp"
#include "common/LidHelperClientCoding.hpp"
#include "foundation/PlatformError.hpp"
#include "platform/PresentAsPlatformError.hpp"
#include "platform/WhyNotRootsAlone.hpp"
#include "platform/linux/LinuxServiceManagement.hpp"
#include "platform/simulated/SimulatedServiceManagement.hpp"
#include "platform/xpc/CodeSigning.hpp"
#include "platform/xpc/MachineStaticCodeChecking.hpp"
#include "platform/xpc/MachineXpcConnector.hpp"
#include "runtime/Continuation.hpp"

namespace zavrino {

namespace fs = std::filesystem;
using Kind = LidHelperConnectionError::Kind;

namespace {

std::exception_ptr connectionError(Kind kind) {
    return std::make_exception_ptr(LidHelperConnectionError(kind));
}

/// Waits for the service manager's answer to an unregistration.
runtime::ContinuationAwaiter<void> completionOf(std::shared_ptr<platform::AppService> service) {
    return runtime::withContinuation<void>([service](runtime::Continuation<void> continuation) {
        // The completion may come on any thread; it only resumes the waiting task.
        service->unregister([continuation](std::exception_ptr error) mutable {
            if (error)
                continuation.tryResumeThrowing(std::move(error));
            else
                continuation.tryResume();
        });
    });
}

/// Whether `folder` and every folder above it up to `top` (itself included) belong to root and no one
/// else may write them. Both are canonical.
bool ownedByRootUpTo(fs::path folder, const fs::path& top) {
    for (;;) {
        struct stat status {};
        if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0 ||
            (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
        if (folder == top)
            return true;
        if (!folder.has_relative_path())
            return false;  // "/" passed without meeting `top`
        folder = folder.parent_path();
    }
}

}  // namespace

SystemLidHelperService::UnregisteringFlag::~UnregisteringFlag() {
    state_->unregistering = false;
}

SystemLidHelperService::SystemLidHelperService(fs::path bundle, Machine machine)
    : bundle_(std::move(bundle)), machine_(std::move(machine)), state_(std::make_shared<State>()) {
    state_->service = std::shared_ptr<platform::AppService>(
        machine_.serviceManagement->daemonService(kDaemonPropertyListName));
}

std::shared_ptr<platform::ServiceManagement> SystemLidHelperService::serviceManagementFor(
    fs::path bundle, const platform::Paths& paths) {
    if (paths.root())
        return std::make_shared<platform::SimulatedServiceManagement>(paths, std::move(bundle));
    return std::make_shared<platform::LinuxServiceManagement>(
        std::move(bundle), platform::LinuxServiceManagement::personalFolders(paths.home()),
        platform::Logger("com.quillmarsh.zavrino", "ServiceManagement"));
}

std::shared_ptr<SystemLidHelperService> SystemLidHelperService::forMachine(
    fs::path bundle, platform::Paths paths, platform::ServiceProgramLocator daemonProgram) {
    Machine machine{
        paths,
        serviceManagementFor(bundle, paths),
        std::make_shared<platform::MachineStaticCodeChecking>(platform::CodeSigning::forMachine(paths)),
        std::make_shared<platform::MachineXpcConnector>(paths, std::move(daemonProgram)),
        platform::Logger("com.quillmarsh.zavrino", "LidService"),
        paths.root() ? Installation::applicationsFolder : Installation::ownedByRoot};
    return std::make_shared<SystemLidHelperService>(std::move(bundle), std::move(machine));
}

platform::ServiceStatus SystemLidHelperService::status() const {
    return state_->service->status();
}

bool SystemLidHelperService::isInstalledInApplications() const {
    // Both sides with their links followed: a machine whose root lies behind a link still matches, a
    // link in /Applications to a copy elsewhere does not.
    std::error_code error;
    const fs::path location = fs::canonical(bundle_, error);
    if (error)
        return false;
    if (machine_.installation == Installation::ownedByRoot) {
        // What the links lead to counts: a link in a root-owned folder to a copy the person can change
        // lets the person change what root runs. So does everything inside the bundle: the service runs
        // its programs and reads their signature records and the lists beside them.
        const fs::path top = fs::canonical(machine_.paths.machine("/"), error);
        return !error && ownedByRootUpTo(location, top) && !platform::whyNotRootsAloneWithin(location);
    }
    const fs::path applications = fs::canonical(machine_.paths.machine("/Applications"), error);
    return !error && location.parent_path() == applications;
}

bool SystemLidHelperService::locationComesFirst() const {
    return machine_.installation == Installation::ownedByRoot;
}

void SystemLidHelperService::registerService() {
    if (state_->unregistering)
        throw LidHelperConnectionError(Kind::unavailable);
    state_->service->registerService();
}

runtime::Task<void> SystemLidHelperService::unregister() {
    return unregisterService(state_);
}

runtime::Task<void> SystemLidHelperService::unregisterService(std::shared_ptr<State> state) {
    if (state->unregistering)
        throw LidHelperConnectionError(Kind::unavailable);
    state->unregistering = true;
    // Back on the executor the flag is cleared, on success and on failure alike.
    const UnregisteringFlag flag(state);
    // A named awaiter: g++ 12 destroys the temporaries of a co_await expression twice when the awaited
    // operation throws.
    auto completion = completionOf(state->service);
    co_await completion;
}

runtime::Task<void> SystemLidHelperService::checkConnection() {
    return healthCheck(machine_.connector, machine_.logger);
}

runtime::Task<void> SystemLidHelperService::healthCheck(std::shared_ptr<platform::XpcConnector> connector,
                                                        platform::Logger logger) {
    LidHelperExchange<void> exchange;
    exchange.request = LidHelperClientCoding::checkStatus();
    exchange.timeoutSeconds = kHealthCheckTimeoutSeconds;
    exchange.decode = [](platform::PropertyArray values) {
        const auto reply = LidHelperClientCoding::healthReply(values);
        if (!reply)
            throw LidHelperConnectionError(Kind::unavailable);
        // The user id first: a daemon not running as root is wrong whatever build it is.
        if (reply->effectiveUserID != 0)
            throw LidHelperConnectionError(Kind::invalidIdentity);
        if (reply->protocolVersion != kProtocolVersion || reply->deployment != kDeploymentStamp)
            throw LidHelperConnectionError(Kind::incompatible);
    };
    exchange.unavailable = [] { return connectionError(Kind::unavailable); };
    exchange.timedOut = [] { return connectionError(Kind::timedOut); };
    exchange.diagnose = [logger](const std::exception_ptr& error) {
        const platform::PlatformError seen = platform::presentAsPlatformError(error);
        logger.error("Health XPC error domain=%{public}s code=%{public}ld details=%{public}s", seen.domain(),
                     seen.code(), seen.description());
    };
    auto check = exchangeWithLidHelper<void>(std::move(connector), std::move(exchange));
    co_await std::move(check);
}

bool SystemLidHelperService::helperFilesPresent() const {
    const fs::path contents = bundle_ / "Contents";
    std::error_code error;
    return fs::exists(contents / "Library" / "LaunchDaemons" / kDaemonPropertyListName, error) &&
           fs::exists(contents / "MacOS" / "ZavrinoLidHelper", error);
}

void SystemLidHelperService::validateCodeSignatures() {
    if (!helperFilesPresent())
        throw LidHelperConnectionError(Kind::invalidInstallation);
    checkItem(bundle_, appCodeRequirement);
    checkItem(bundle_ / "Contents" / "MacOS" / "ZavrinoLidHelper", helperCodeRequirement());
}

void SystemLidHelperService::checkItem(const fs::path& path, const std::string& requirement) const {
    constexpr std::uint32_t kFlags =
        platform::StaticCodeChecking::kCheckAllArchitectures | platform::StaticCodeChecking::kStrictValidate;
    const std::int32_t status = machine_.codeChecks->checkValidity(path, requirement, kFlags);
    if (status != 0)
        throw platform::PlatformError(std::string(platform::kOSStatusErrorDomain), status);
}

}  // namespace zavrino
