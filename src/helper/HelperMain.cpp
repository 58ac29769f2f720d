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
#include <thread>

#include "common/CodeRequirements.hpp"
#include "common/PowerMachine.hpp"
#include "foundation/Paths.hpp"
#include "helper/DescriptorBudget.hpp"
#include "helper/Helper.hpp"
#include "helper/HelperPower.hpp"
#include "helper/ListenerDelegate.hpp"
#include "helper/MaintenanceLoop.hpp"
#include "helper/runtime/CancellationSource.hpp"
#include "helper/runtime/CommandSpawner.hpp"
#include "platform/simulated/SimulatedServiceRecords.hpp"
#include "platform/xpc/CodeSigning.hpp"
#include "platform/xpc/XpcListener.hpp"
#include "runtime/CancellationError.hpp"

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

/// From the stop signal to the exit, at most: room for an operation still running and then the restore
/// (a pmset run of up to 4 s and a verification of about 3 s), within the 10 s a stop may take.
constexpr double kStopLimit = 9;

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

void helperMain() {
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
            // The listener tries again and says why it cannot listen.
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
    auto delegate = std::make_unique<ListenerDelegate>(
        std::make_shared<Helper>(power, logger, std::move(effectiveUserID)));
    auto maintenance = std::make_unique<MaintenanceLoop>(*power);

    const auto descriptors = DescriptorBudget::ofThisProcess();
    platform::XpcListener::Options listening;
    listening.maximumDescriptors = descriptors.listener();
    listening.closer = closer;
    auto listener =
        std::make_unique<platform::XpcListener>(paths, kLidHelperMachServiceName, logger, listening);
    logger.notice(
        "Serving at most %{public}zu connections at a time, within a budget of %{public}zu of its "
        "%{public}zu descriptors",
        listener->options().connections.total, descriptors.total(), descriptors.limit());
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

    // The service manager stops the daemon with a signal. Left with its lease held, system sleep would
    // stay disabled: nothing else restores it before the next start. So the daemon ends the lease and
    // restores the setting first, within a bounded time; past that it exits anyway, its marker left for
    // the start-up recovery (as after a kill, which nothing can catch).
    const int received = waitForStopSignal(signals);
    logger.notice("Stopping on SIG%{public}s: any lease ends and system sleep is restored",
                  ::sigabbrev_np(received));
    CancellationSource stopped;
    std::thread limit([token = stopped.token(), logger] {
        try {
            token.waitFor(kStopLimit);
        } catch (const runtime::CancellationError&) {
            return;
        }
        logger.error("Stop took too long; the restore is left to the next start");
        std::_Exit(EXIT_FAILURE);
    });
    // No call comes in any more; calls still waiting end unanswered, and what runs ends first.
    listener.reset();
    delegate.reset();
    maintenance.reset();
    try {
        power->perform(PowerOperation::release());
    } catch (const std::exception&) {
        // Only a cancelled turn fails, and nothing cancels this one.
    }
    logger.notice("Stopped");
    stopped.cancel();
    limit.join();
}

}  // namespace zavrino
