#include "app/setup/SystemLidHelperService.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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

/// Why `folder` or a folder above it up to `top` (itself included) is not root's alone, none when each
/// belongs to root and no one else may write it. Both are canonical.
std::optional<std::string> whyNotRootsUpTo(fs::path folder, const fs::path& top) {
    for (;;) {
        struct stat status {};
        if (::lstat(folder.c_str(), &status) != 0)
            return folder.string() + " cannot be examined: " + std::strerror(errno);
        if (!S_ISDIR(status.st_mode))
            return folder.string() + " is not a folder";
        if (auto why = platform::whyNotRootsAlone(status, folder, false))
            return why;
        if (folder == top)
            return std::nullopt;
        if (!folder.has_relative_path())
            return "the machine's root " + top.string() + " is not above it";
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
        const auto why = whyNotRootsAlone(location);
        // The setup asks at every refresh: the log says what is wrong with the installed copy once.
        if (isTheInstalledCopy(location) && why != loggedFault_) {
            if (why)
                machine_.logger.error("The installed copy at %s is not root's alone: %s", bundle_.string(),
                                      *why);
            loggedFault_ = why;
        }
        return !why;
    }
    const fs::path applications = fs::canonical(machine_.paths.machine("/Applications"), error);
    return !error && location.parent_path() == applications;
}

std::optional<std::string> SystemLidHelperService::installedCopyFault() const {
    std::error_code error;
    const fs::path location = fs::canonical(bundle_, error);
    if (error || machine_.installation != Installation::ownedByRoot || !isTheInstalledCopy(location))
        return std::nullopt;
    return whyNotRootsAlone(location);
}

std::optional<std::string> SystemLidHelperService::whyNotRootsAlone(const fs::path& location) const {
    // What the links lead to counts: a link in a root-owned folder to a copy the person can change lets
    // the person change what root runs. So does everything inside the bundle: the service runs its
    // programs and reads their signature records and the lists beside them.
    std::error_code error;
    const fs::path top = fs::canonical(machine_.paths.machine("/"), error);
    if (error)
        return machine_.paths.machine("/").string() + " cannot be resolved: " + error.message();
    if (auto why = whyNotRootsUpTo(location, top))
        return why;
    return platform::whyNotRootsAloneWithin(location);
}

bool SystemLidHelperService::isTheInstalledCopy(const fs::path& location) const {
    const auto administration = machine_.serviceManagement->administration(kDaemonPropertyListName);
    if (!administration)
        return false;
    std::error_code error;
    const fs::path installed =
        fs::canonical(machine_.paths.machine(administration->bundleLocation.string()), error);
    return !error && installed == location;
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
        // A daemon that cannot be reached may still be starting: the setup asks again and logs the error
        // once it gives up, so each such answer alone stays out of the default log.
        const auto classified = LidHelperConnectionError::classify(seen);
        const bool unreachable = classified && classified->kind() == Kind::unavailable;
        logger.log(unreachable ? platform::LogLevel::debug : platform::LogLevel::error,
                   "Health XPC error domain=%{public}s code=%{public}ld details=%{public}s", seen.domain(),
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
