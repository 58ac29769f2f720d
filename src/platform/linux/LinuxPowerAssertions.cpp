#include "platform/linux/LinuxPowerAssertions.hpp"

namespace zavrino::platform {

namespace {

constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";

}  // namespace

LinuxPowerAssertions::LinuxPowerAssertions(std::string applicationName, Logger logger, DBusAddress systemBus,
                                           DBusAddress sessionBus)
    : applicationName_(std::move(applicationName)),
      logger_(std::move(logger)),
      systemBus_(std::move(systemBus)),
      sessionBus_(std::move(sessionBus)) {}

LinuxPowerAssertions::~LinuxPowerAssertions() {
    std::lock_guard lock(mutex_);
    for (auto& [id, held] : held_)
        end(held);
}

DBusConnection& LinuxPowerAssertions::connection(std::optional<DBusConnection>& slot,
                                                 const DBusAddress& bus) {
    if (!slot || !slot->isOpen())
        slot = DBusConnection::open(bus);
    return *slot;
}

LinuxPowerAssertions::Held LinuxPowerAssertions::inhibitSleep(const PowerAssertionRequest& request) {
    return Held{request.type,
                InhibitorLock::take(connection(system_, systemBus_), "sleep:idle", applicationName_,
                                    request.name, "block"),
                std::nullopt};
}

LinuxPowerAssertions::Held LinuxPowerAssertions::inhibitDisplaySleep(const PowerAssertionRequest& request) {
    DBusConnection* bus = nullptr;
    try {
        bus = &connection(session_, sessionBus_);
        if (!bus->hasOwner(kScreenSaver))
            bus = nullptr;
    } catch (const DBusError& error) {
        if (!error.serviceMissing())
            throw;
        bus = nullptr;
    }
    if (bus == nullptr) {
        if (!reportedNoScreenSaver_) {
            reportedNoScreenSaver_ = true;
            logger_.notice("No %s on %s: the desktop's idle display sleep is not held off", kScreenSaver,
                           sessionBus_.describe());
        }
        return Held{request.type, InhibitorLock(), std::nullopt};
    }
    // The connection stays open while the inhibition is held: the screen saver drops the inhibitions of a
    // connection that closes.
    DBusMessage reply = bus->call(kScreenSaver, kScreenSaverPath, kScreenSaver, "Inhibit", "ss",
                                  applicationName_.c_str(), request.name.c_str());
    std::uint32_t cookie = 0;
    const int result = sd_bus_message_read(reply.get(), "u", &cookie);
    if (result < 0)
        throw DBusError::from(nullptr, result, "Inhibit reply");
    return Held{request.type, InhibitorLock(), cookie};
}

std::int32_t LinuxPowerAssertions::statusOf(const DBusError& error) const {
    if (error.serviceMissing())
        return ioreturn::unsupported;
    if (error.accessDenied())
        return ioreturn::notPermitted;
    return ioreturn::error;
}

PowerAssertions::Created LinuxPowerAssertions::create(const PowerAssertionRequest& request) {
    std::lock_guard lock(mutex_);
    try {
        Held held;
        if (request.type == kSystemSleep)
            held = inhibitSleep(request);
        else if (request.type == kDisplaySleep)
            held = inhibitDisplaySleep(request);
        else
            return Created{ioreturn::badArgument, 0};
        const std::uint32_t id = nextId_;
        nextId_ = nextId_ == UINT32_MAX ? 1 : nextId_ + 1;
        held_.emplace(id, std::move(held));
        return Created{ioreturn::success, id};
    } catch (const DBusError& error) {
        logger_.error("%s could not be held: %s", request.type, error.description());
        return Created{statusOf(error), 0};
    }
}

std::int32_t LinuxPowerAssertions::end(Held& held) {
    held.lock.release();
    if (!held.cookie)
        return ioreturn::success;
    // A connection that closed took its inhibitions with it.
    if (!session_ || !session_->isOpen()) {
        held.cookie.reset();
        return ioreturn::success;
    }
    try {
        session_->call(kScreenSaver, kScreenSaverPath, kScreenSaver, "UnInhibit", "u", *held.cookie);
    } catch (const DBusError& error) {
        if (!error.serviceMissing()) {
            logger_.error("%s could not be released: %s", held.type, error.description());
            return statusOf(error);
        }
        // The screen saver went away, and its inhibitions with it.
    }
    held.cookie.reset();
    return ioreturn::success;
}

std::int32_t LinuxPowerAssertions::release(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto entry = held_.find(id);
    if (entry == held_.end())
        return ioreturn::notFound;
    const std::int32_t status = end(entry->second);
    if (status == ioreturn::success)
        held_.erase(entry);
    return status;
}

}  // namespace zavrino::platform
