/*
 * Plays the part of a service manager by keeping each service's state in shared records on the
 * simulated machine. Status is worked out afresh on each call from the bundle's property list, the
 * registration and the approval. Registering checks for faults, and for a daemon also the bundle,
 * before it writes a record. Unregistering writes its record on a separate thread and, for a
 * daemon, waits until the supervisor has caught up with that write.
 */
#include "platform/simulated/SimulatedAppService.hpp"

#include <chrono>
#include <thread>

#include "foundation/FileSystem.hpp"
#include "foundation/PropertyListReader.hpp"
#include "platform/ServiceManagementError.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

// Upper bound of 1 MiB passed to readFile for a property list.
constexpr std::size_t kPropertyListLimit = 1 << 20;

/// Waits until the supervisor has acted on `generation` with no daemon left running, or until no
/// supervisor runs the machine (then no daemon of it runs either: a daemon dies with its supervisor).
void waitForSupervisor(const SimulatedServiceRecords& records, const std::string& name,
                       std::int64_t generation) {
    // Polls every 10 ms and has no time limit. The supervisor is looked up again on each pass, so
    // the wait also ends when it goes away in the meantime.
    while (records.supervisor()) {
        const auto process = records.supervised(name);
        // A pid of 0 alone is not enough: it could belong to an earlier generation, before the
        // supervisor saw this change. A later generation counts too, since it includes this one.
        if (process && process->generation >= generation && process->pid == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

/// A BundleProgram must name a file inside the bundle: relative, and never climbing out of it.
bool staysInsideBundle(const std::string& program) {
    const fs::path path(program);
    if (program.empty() || path.is_absolute())
        return false;
    // Normalizing first exposes hidden climbs: "Contents/../../tool" becomes "../tool" and is
    // refused, while "Contents/../tool" becomes "tool" and passes. "Contents/.." becomes ".", the
    // bundle itself, which is no program.
    const fs::path normal = path.lexically_normal();
    return !normal.empty() && *normal.begin() != ".." && normal != ".";
}

}  // namespace

SimulatedAppService::SimulatedAppService(SimulatedServiceRecords records, Kind kind, std::string name,
                                         fs::path bundle)
    : records_(std::move(records)), kind_(kind), name_(std::move(name)), bundle_(std::move(bundle)) {
    records_.serviceFolder(kind_, name_);  // refuses a name that is no single file name
}

fs::path SimulatedAppService::propertyListPath() const {
    return bundle_ / "Contents" / "Library" / "LaunchDaemons" / name_;
}

std::optional<SimulatedAppService::DaemonPropertyList> SimulatedAppService::daemonPropertyList() const {
    try {
        // Read from disk on every call, so a change in the bundle shows in the next status or
        // registration.
        const PropertyValue list = readPropertyList(readFile(propertyListPath(), kPropertyListLimit));
        const auto* values = list.asDictionary();
        if (values == nullptr)
            return std::nullopt;
        const auto label = values->find("Label");
        const auto program = values->find("BundleProgram");
        if (label == values->end() || program == values->end() || !label->second.asString() ||
            !program->second.asString())
            return std::nullopt;
        return DaemonPropertyList{*label->second.asString(), *program->second.asString()};
    } catch (const Error&) {
        // Callers see a missing file and an unusable one alike; registerService tells them apart
        // with its own existence check.
        return std::nullopt;
    }
}

ServiceStatus SimulatedAppService::status() const {
    // The property list comes before the registration: a daemon that is registered but whose list
    // has vanished reports notFound.
    if (kind_ == Kind::daemon && !daemonPropertyList())
        return ServiceStatus::notFound;
    if (!records_.registration(kind_, name_).registered)
        return ServiceStatus::notRegistered;
    const auto approval = records_.approval(kind_, name_);
    // With no decision recorded, a daemon still waits for approval, while a login item already
    // counts as approved.
    const bool approved = kind_ == Kind::daemon ? approval == SimulatedServiceRecords::Approval::approved
                                                : approval != SimulatedServiceRecords::Approval::refused;
    return approved ? ServiceStatus::enabled : ServiceStatus::requiresApproval;
}

void SimulatedAppService::registerService() {
    SimulatedServiceRecords::Registration registration;
    registration.registered = true;
    // Made absolute so that the record still points to the bundle when read by a process with
    // another working directory.
    registration.bundle = fs::absolute(bundle_).lexically_normal().string();
    if (kind_ == Kind::loginItem) {
        if (auto code = records_.loginItemFault())
            throw ServiceManagementError(*code);
    }
    if (kind_ == Kind::daemon) {
        // The fault is looked at before the bundle, so it decides the error even when the property
        // list is missing as well.
        if (auto code = records_.takeRegisterFault())
            throw ServiceManagementError(*code);
        std::error_code error;
        if (!fs::exists(propertyListPath(), error))
            throw ServiceManagementError(ServiceManagementError::jobPlistNotFound);
        const auto list = daemonPropertyList();
        if (!list)
            throw ServiceManagementError(ServiceManagementError::invalidPlist);
        if (!staysInsideBundle(list->program))
            throw ServiceManagementError(ServiceManagementError::toolNotValid);
        registration.program = list->program;
        registration.label = list->label;
    }
    // Reached only after every check has passed, so a refused registration leaves the earlier
    // record as it was.
    records_.writeRegistration(kind_, name_, std::move(registration));
}

// Faults are read on the calling thread, so a fault changed after this call returns does not
// affect it. Failures inside the thread reach the caller through the completion, not as exceptions
// from here.
void SimulatedAppService::unregister(UnregisterCompletion completion) {
    auto fault = SimulatedServiceRecords::UnregisterFault{};
    if (kind_ == Kind::daemon)
        fault = records_.unregisterFault();
    else
        fault.failCode = records_.loginItemFault();
    // The detached thread can outlive this object, so it captures copies of the members and never
    // uses this.
    std::thread([records = records_, kind = kind_, name = name_, fault, completion = std::move(completion)] {
        std::exception_ptr failure;
        try {
            if (fault.delaySeconds > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(fault.delaySeconds));
            if (fault.failCode)
                throw ServiceManagementError(*fault.failCode);
            // Only the registered mark is cleared; the bundle, program and label are written back
            // as they were read.
            auto registration = records.registration(kind, name);
            registration.registered = false;
            const auto generation = records.writeRegistration(kind, name, std::move(registration));
            if (kind == Kind::daemon)
                waitForSupervisor(records, name, generation);
        } catch (...) {
            // An exception that left the thread function would terminate the process, so it is
            // handed to the completion instead. A null pointer means success.
            failure = std::current_exception();
        }
        // Runs on the detached thread and outside the try block, so the completion must not throw
        // and must do its own locking or hand over to another thread.
        completion(failure);
    }).detach();
}

}  // namespace zavrino::platform
