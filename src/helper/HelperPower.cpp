#include "helper/HelperPower.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

#include "common/ContinuousTimeSeconds.hpp"
#include "common/LidLease.hpp"
#include "common/LidReasonCode.hpp"
#include "common/PowerMachine.hpp"
#include "common/ReadPowerEnvironment.hpp"
#include "helper/ErrorDescription.hpp"
#include "helper/LidCleanupReason.hpp"
#include "helper/LidPowerError.hpp"
#include "runtime/SystemWallClock.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {

namespace {

/// A refusal while the restore's back-off runs. The failed attempt that began the back-off was logged;
/// the application asks again every few seconds, and a line for each would fill the log.
bool deferral(const std::exception& error) {
    const auto* refusal = dynamic_cast<const LidPowerError*>(&error);
    return refusal != nullptr && refusal->description() == LidReasonCode::cleanupDeferred;
}

}  // namespace

HelperPower::HelperPower(std::unique_ptr<LidPowerEngine> engine, Readings readings,
                         std::shared_ptr<platform::LogSink> logSink)
    : engine_(std::move(engine)),
      readings_(std::move(readings)),
      logger_("com.quillmarsh.zavrino.lid-helper", "Power", std::move(logSink)) {}

std::unique_ptr<HelperPower> HelperPower::forMachine(const platform::Paths& paths) {
    return forMachine(paths, SystemPower::Options{});
}

std::unique_ptr<HelperPower> HelperPower::forMachine(const platform::Paths& paths,
                                                     SystemPower::Options options) {
    const PowerMachine machine(paths);
    if (options.powerCommand.empty()) {
        std::error_code unknown;
        options.powerCommand = machine.powerCommand(std::filesystem::read_symlink("/proc/self/exe", unknown));
    }
    const std::shared_ptr<platform::LogSink> logSink = options.logSink;
    const CancellationToken cancellation = options.cancellation;
    auto engine = std::make_unique<LidPowerEngine>(
        std::make_unique<SystemPower>(paths, std::move(options)), continuousTimeSeconds,
        LidPowerEngine::defaultVerificationWait(cancellation), cancellation, logSink);
    std::shared_ptr<platform::PowerSources> sources = machine.powerSources();
    std::shared_ptr<platform::ThermalState> thermal = machine.thermalState();
    Readings readings{
        continuousTimeSeconds,
        [] { return runtime::SystemWallClock().now(); },
        [sources, thermal] { return readPowerEnvironment(*sources, *thermal); },
    };
    return std::make_unique<HelperPower>(std::move(engine), std::move(readings), logSink);
}

void HelperPower::perform(PowerOperation operation, const CancellationToken& cancellation) {
    operations_.run([this, &operation] { run(operation); }, cancellation);
}

void HelperPower::run(PowerOperation& operation) {
    if (!recovered_)
        recoverAtStartup();
    std::visit(
        [this](const auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, PowerOperation::Apply>)
                apply(kind);
            else if constexpr (std::is_same_v<Kind, PowerOperation::Stop>)
                stop(kind);
            else if constexpr (std::is_same_v<Kind, PowerOperation::Status>)
                status(kind);
            else if constexpr (std::is_same_v<Kind, PowerOperation::Maintain>)
                maintain();
            else if constexpr (std::is_same_v<Kind, PowerOperation::Release>)
                release();
            // Recover: the recovery above is all there is to it.
        },
        operation.kind);
}

void HelperPower::recoverAtStartup() {
    // Set first: the recovery runs at most once per process, also when it fails; a failed restore
    // stays pending for the maintenance tick to retry.
    recovered_ = true;
    // A write that an earlier run left going could land after the restore below and undo it for good:
    // nothing would look again. It is ended first.
    try {
        if (const std::size_t ended = engine_->system().endLeftoverWrites(); ended > 0)
            logger_.notice("Ended %zu setting write(s) left running by an earlier run", ended);
    } catch (const std::exception& error) {
        logger_.error("Startup cleanup failed: %s", fullDescription(error));
    }
    bool markerExists = false;
    try {
        markerExists = engine_->system().ownershipMarkerExists();
    } catch (const std::exception& error) {
        logger_.error("Startup cleanup failed: %s", fullDescription(error));
        return;
    }
    engine_->setCleanupPending(markerExists);
    if (!markerExists)
        return;
    try {
        engine_->cleanup(LidCleanupReason::startupRecovery);
    } catch (const std::exception& error) {
        logger_.error("Startup cleanup failed: %s", fullDescription(error));
    }
}

void HelperPower::apply(const PowerOperation::Apply& operation) {
    std::optional<LidLease> lease;
    try {
        lease = LidLease::decode(operation.lease);
    } catch (const std::exception& error) {
        logger_.error("Apply failed: %s", fullDescription(error));
        operation.reply(error.what());
        return;
    }
    try {
        const double now = readings_.continuousTime();
        const Date date = readings_.now();
        const PowerEnvironment environment = readings_.powerEnvironment();
        engine_->apply(*lease, operation.caller, now, date, environment);
    } catch (const std::exception& error) {
        if (!deferral(error))
            logger_.error("Apply failed: %s", fullDescription(error));
        operation.reply(error.what());
        return;
    }
    operation.reply("");
}

void HelperPower::stop(const PowerOperation::Stop& operation) {
    std::optional<Uuid> session;
    if (!operation.session.empty()) {
        session = Uuid::parse(operation.session);
        // The XPC layer refuses such a text before it gets here; a caller that did not is refused alike.
        if (!session) {
            operation.reply(std::string(LidReasonCode::invalidRequest));
            return;
        }
    }
    try {
        engine_->stop(session, operation.caller);
    } catch (const std::exception& error) {
        if (!deferral(error))
            logger_.error("Cleanup failed: %s", fullDescription(error));
        operation.reply(error.what());
        return;
    }
    operation.reply("");
}

void HelperPower::status(const PowerOperation::Status& operation) const {
    const std::optional<LidLease>& lease = engine_->lease();
    std::string active;
    if (lease)
        active = engine_->leaseOwner() == operation.caller ? lease->sessionID.toString() : kOtherUsersSession;
    std::string stopped, reason;
    if (engine_->stoppedID() && engine_->stoppedOwner() == operation.caller) {
        stopped = engine_->stoppedID()->toString();
        reason = engine_->stopReason();
    }
    // While a lease is held the restore is owed by definition; the client wants to know about one that
    // is owed with no lease left to end it. That is the machine's state, whoever asks.
    operation.reply(active, stopped, engine_->cleanupPending() && !lease, reason);
}

void HelperPower::release() {
    try {
        engine_->release(LidCleanupReason::daemonStopping);
    } catch (const std::exception& error) {
        logger_.error("Cleanup failed: %s", fullDescription(error));
    }
}

void HelperPower::maintain() {
    if (!engine_->lease() && !engine_->cleanupPending())
        return;
    try {
        const double now = readings_.continuousTime();
        const Date date = readings_.now();
        const PowerEnvironment environment = readings_.powerEnvironment();
        engine_->tick(now, date, environment);
    } catch (const std::exception& error) {
        logger_.error("Power cleanup/check failed: %s", fullDescription(error));
    }
}

}  // namespace zavrino
