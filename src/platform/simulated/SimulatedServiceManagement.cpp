/*
 * Hands out the services of one application bundle on the simulated machine. Daemon and login item
 * are the same service class with a different kind and name, and each gets its own records object
 * over the same paths, so what they share lives in the record files and not in this object.
 */
#include "platform/simulated/SimulatedServiceManagement.hpp"

#include <ctime>

#include "foundation/BundleInfo.hpp"
#include "platform/simulated/SimulatedAppService.hpp"

namespace zavrino::platform {

SimulatedServiceManagement::SimulatedServiceManagement(Paths paths, std::filesystem::path bundle)
    : paths_(std::move(paths)), bundle_(std::move(bundle)) {}

std::unique_ptr<AppService> SimulatedServiceManagement::daemonService(const std::string& plistName) {
    return std::make_unique<SimulatedAppService>(SimulatedServiceRecords(paths_),
                                                 SimulatedAppService::Kind::daemon, plistName, bundle_);
}

std::unique_ptr<AppService> SimulatedServiceManagement::mainAppService() {
    // A bundle without an identifier is still one application; its folder name stands for it.
    const auto identifier =
        BundleInfo::read(bundle_).string("CFBundleIdentifier").value_or(bundle_.filename().string());
    // The identifier takes the place that the plist name has for a daemon; for a bundle
    // "/Apps/Demo.app" without one, the service is named "Demo.app".
    return std::make_unique<SimulatedAppService>(SimulatedServiceRecords(paths_),
                                                 SimulatedAppService::Kind::loginItem, identifier, bundle_);
}

void SimulatedServiceManagement::openSystemSettingsLoginItems() {
    SimulatedServiceRecords(paths_).recordSystemSettingsOpening(
        static_cast<std::int64_t>(std::time(nullptr)));
}

std::optional<ServiceAdministration> SimulatedServiceManagement::administration(const std::string&) const {
    return std::nullopt;
}

}  // namespace zavrino::platform
