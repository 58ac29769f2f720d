#include "helper/HelperMain.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include "common/CodeRequirements.hpp"
#include "common/PowerMachine.hpp"
#include "foundation/Paths.hpp"
#include "helper/Helper.hpp"
#include "helper/HelperPower.hpp"
#include "helper/ListenerDelegate.hpp"
#include "helper/MaintenanceLoop.hpp"
#include "platform/simulated/SimulatedServiceRecords.hpp"
#include "platform/xpc/CodeSigning.hpp"
#include "platform/xpc/XpcListener.hpp"

namespace zavrino {

// The property list the daemon carries inside its executable.
[[gnu::used, gnu::section(".zavrino_info_plist")]] const char kEmbeddedInfoPlist[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleDevelopmentRegion</key>
	<string>en</string>
	<key>CFBundleExecutable</key>
	<string>ZavrinoLidHelper</string>
	<key>CFBundleIdentifier</key>
	<string>com.quillmarsh.zavrino.lid-helper</string>
	<key>CFBundleInfoDictionaryVersion</key>
	<string>6.0</string>
	<key>CFBundleName</key>
	<string>ZavrinoLidHelper</string>
	<key>CFBundleSupportedPlatforms</key>
	<array>
		<string>MacOSX</string>
	</array>
	<key>LSMinimumSystemVersion</key>
	<string>14.0</string>
</dict>
</plist>
)";

void helperMain() {
    // A client that goes away before its reply must not take the daemon with it.
    std::signal(SIGPIPE, SIG_IGN);
    const auto paths = platform::Paths::fromEnvironment();
    const platform::Logger logger("com.quillmarsh.zavrino.lid-helper", "Power");
    // The machine is chosen once, here and in the same way as the application chooses it.
    logger.notice("ZavrinoLidHelper runs on %{public}s", PowerMachine(paths).description());

    SystemPower::Options options;
    // Root under the service manager; on a simulated machine the daemon runs as its own user.
    options.stateOwner = ::geteuid();
    std::shared_ptr<HelperPower> power = HelperPower::forMachine(paths, std::move(options));
    // Started by the machine's launchd the daemon runs as the machine's root; started any other way it
    // answers with its own user id.
    auto effectiveUserID = [records = platform::SimulatedServiceRecords(paths)] {
        const auto machine = records.paths().root() ? records.launchdUserID(::getpid()) : std::nullopt;
        return machine.value_or(static_cast<std::uint32_t>(::geteuid()));
    };
    auto delegate = std::make_unique<ListenerDelegate>(
        std::make_shared<Helper>(power, logger, std::move(effectiveUserID)));
    auto maintenance = std::make_unique<MaintenanceLoop>(*power);

    auto listener = std::make_unique<platform::XpcListener>(paths, kLidHelperMachServiceName, logger);
    try {
        listener->setConnectionCodeSigningRequirement(appCodeRequirement,
                                                      platform::CodeSigning::forMachine(paths));
        listener->setHandler(delegate->connectionHandler());
        listener->resume();
    } catch (const Error& error) {
        logger.error("Cannot listen on %{public}s: %{public}s", kLidHelperMachServiceName,
                     error.description());
        std::_Exit(EXIT_FAILURE);
    }
    // Everything above lives for the life of the process; the service manager ends it with a signal.
    while (true)
        ::pause();
}

}  // namespace zavrino
