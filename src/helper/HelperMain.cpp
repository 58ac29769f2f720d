#include "helper/HelperMain.hpp"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/CodeRequirements.hpp"
#include "common/PowerMachine.hpp"
#include "foundation/Paths.hpp"
#include "helper/DescriptorBudget.hpp"
#include "helper/ErrorDescription.hpp"
#include "helper/Helper.hpp"
#include "helper/HelperPower.hpp"
#include "helper/HelperStop.hpp"
#include "helper/ListenerDelegate.hpp"
#include "helper/MaintenanceLoop.hpp"
#include "helper/runtime/CommandSpawner.hpp"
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

namespace {

/// The signals that stop the daemon: the service manager's, and a person's interrupt.
sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

int waitForStopSignal(const sigset_t& signals) {
    while (true) {
        int received = 0;
        if (::sigwait(&signals, &received) == 0)
            return received;
    }
}

}  // namespace

int helperMain() {
    // A client that goes away before its reply must not take the daemon with it.
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread starts, so that every thread inherits the mask and only the main thread
    // takes them, when it is ready to stop in order. (The command runner's children start unblocked.)
    const sigset_t signals = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Made first, while the daemon has one thread and no connection: the children it starts for us
    // never hold a descriptor that a peer could reach.
    std::shared_ptr<CommandSpawner> spawner;
    std::string noSpawner;
    try {
        spawner = CommandSpawner::start();
    } catch (const std::exception& error) {
        noSpawner = error.what();
    }
    const auto paths = platform::Paths::fromEnvironment();
    const platform::Logger logger("com.quillmarsh.zavrino.lid-helper", "Power");
    const bool descriptorsRefused = platform::XpcListener::refusesPassedDescriptors(paths);
    // Likewise the process that starts the socket closers, where they are needed: a fork is only sound
    // while no other thread may hold a lock the child would need.
    std::shared_ptr<platform::SocketCloser> closer;
    if (!descriptorsRefused) {
        try {
            closer = std::make_shared<platform::SocketCloser>(logger);
        } catch (const Error&) {
            // The listener tries again, and the daemon says why it cannot serve.
        }
    }
    // The machine is chosen once, here and in the same way as the application chooses it.
    logger.notice("ZavrinoLidHelper runs on %{public}s; descriptors that callers pass %{public}s",
                  PowerMachine(paths).description(),
                  descriptorsRefused
                      ? "are refused"
                      : "are not refused here: a connection holding any is closed in a process of its own");
    if (!spawner)
        logger.error("Cannot start the spawner (%{public}s): pmset starts from the daemon", noSpawner);

    SystemPower::Options options;
    options.spawner = spawner;
    // Root under the service manager; on a simulated machine the daemon runs as its own user.
    options.stateOwner = ::geteuid();
    std::shared_ptr<HelperPower> power = HelperPower::forMachine(paths, std::move(options));
    // Started by the machine's launchd the daemon runs as the machine's root; started any other way it
    // answers with its own user id.
    auto effectiveUserID = [records = platform::SimulatedServiceRecords(paths)] {
        const auto machine = records.paths().root() ? records.launchdUserID(::getpid()) : std::nullopt;
        return machine.value_or(static_cast<std::uint32_t>(::geteuid()));
    };
    // Each of these starts threads, and a start in a unit at its task limit has none to give: the daemon
    // then cannot serve. The restore it may owe is done from here instead, and it exits with a failure, so
    // that the service manager starts it again.
    std::unique_ptr<ListenerDelegate> delegate;
    std::unique_ptr<MaintenanceLoop> maintenance;
    std::unique_ptr<platform::XpcListener> listener;
    // No call comes in any more; calls still waiting end unanswered, and what runs ends first.
    const auto endServing = [&] {
        listener.reset();
        delegate.reset();
        maintenance.reset();
    };
    try {
        delegate = std::make_unique<ListenerDelegate>(
            std::make_shared<Helper>(power, logger, std::move(effectiveUserID)));
        maintenance = std::make_unique<MaintenanceLoop>(*power);
        const auto descriptors = DescriptorBudget::ofThisProcess();
        platform::XpcListener::Options listening;
        listening.maximumDescriptors = descriptors.listener();
        // The listener's alone (and its replies'): so that the stop, which ends them, ends the closers'
        // processes before the restore, which may need room for one of its own.
        listening.closer = std::move(closer);
        listener =
            std::make_unique<platform::XpcListener>(paths, kLidHelperMachServiceName, logger, listening);
        logger.notice(
            "Serving at most %{public}zu connections at a time, within a budget of %{public}zu of its "
            "%{public}zu descriptors",
            listener->options().connections.total, descriptors.total(), descriptors.limit());
        listener->setConnectionCodeSigningRequirement(appCodeRequirement,
                                                      platform::CodeSigning::forMachine(paths));
        listener->setHandler(delegate->connectionHandler());
        listener->resume();
    } catch (const std::exception& error) {
        logger.error("Cannot serve %{public}s: %{public}s; exiting to be started again",
                     kLidHelperMachServiceName, fullDescription(error));
        endServing();
        try {
            power->perform(PowerOperation::recover());
        } catch (const std::exception&) {
            // Only a cancelled turn fails, and nothing cancels this one.
        }
        return EXIT_FAILURE;
    }

    // The service manager stops the daemon with a signal, and then the held lease ends and the setting is
    // restored first (see HelperStop).
    const int received = waitForStopSignal(signals);
    logger.notice("Stopping on SIG%{public}s: any lease ends and system sleep is restored",
                  ::sigabbrev_np(received));
    HelperStop(logger).run(endServing, *power);
    return EXIT_SUCCESS;
}

}  // namespace zavrino
