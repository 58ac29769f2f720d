/*
 * Holds off system sleep with a logind lock and display sleep with a screen saver cookie, one Held
 * entry for each assertion. Calls reach the two services through event loops that connect opens on
 * demand and replaces once closed. callsMutex_ lets one create or release run at a time and stays
 * held while it waits for an answer. mutex_ guards the entries and the overdue counts, is also
 * taken by handlers on the loops' threads, and so must be free whenever a call waits for an
 * answer.
 */
#include "platform/linux/LinuxPowerAssertions.hpp"

#include <cstdio>
#include <vector>

namespace zavrino::platform {

namespace {

constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";

bool answeredWithError(sd_bus_message* answer) {
    return sd_bus_message_is_method_error(answer, nullptr) > 0;
}

std::string seconds(double value) {
    char text[32];
    // %g drops trailing zeros: 5.0 gives "5 s" and 0.25 gives "0.25 s".
    std::snprintf(text, sizeof text, "%g s", value);
    return text;
}

}  // namespace

// Connects to nothing yet; a missing bus shows up only in the first create that needs it.
LinuxPowerAssertions::LinuxPowerAssertions(std::string applicationName, Logger logger, DBusAddress systemBus,
                                           DBusAddress sessionBus, double answerWait)
    : applicationName_(std::move(applicationName)),
      logger_(std::move(logger)),
      answerWait_(answerWait),
      logind_{"systemd-logind", std::move(systemBus), nullptr},
      screenSaver_{"the screen saver", std::move(sessionBus), nullptr} {}

LinuxPowerAssertions::~LinuxPowerAssertions() {
    std::lock_guard calls(callsMutex_);
    // Cookies are collected under mutex_ and handed back after it is free, because unInhibit waits
    // for the loop's thread, whose handlers take mutex_ too.
    std::vector<std::pair<std::string, std::uint32_t>> cookies;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, held] : held_) {
            held.lock.release();
            if (held.cookie)
                cookies.emplace_back(held.type, *held.cookie);
        }
        // With no entries left, a screen saver that appears now has nothing to ask for, and an
        // answer to screenSaverChanged's Inhibit hands its cookie straight back.
        held_.clear();
    }
    for (const auto& [type, cookie] : cookies)
        unInhibit(cookie, type);
}

// Expects callsMutex_ to be held, since service.loop is replaced under no other lock. When the bus
// cannot be opened it throws and leaves the loop null, which unInhibit takes as nothing left to
// release.
DBusEventLoop& LinuxPowerAssertions::connect(Service& service) {
    if (service.loop && service.loop->isOpen())
        return *service.loop;
    if (&service == &screenSaver_) {
        // The former connection took its inhibitions along when it closed.
        std::lock_guard lock(mutex_);
        for (auto& [id, held] : held_)
            held.cookie.reset();
    }
    // Destroying the loop joins its thread, where a handler may be waiting for mutex_, so this
    // must stay outside the locked blocks. The count is reset afterwards, when no late answer can
    // lower it any more.
    service.loop.reset();
    {
        std::lock_guard lock(mutex_);
        service.overdue = 0;
    }
    auto loop = std::make_unique<DBusEventLoop>(DBusConnection::open(service.bus));
    if (&service == &screenSaver_) {
        DBusEventLoop* served = loop.get();
        // The handler gets the loop's address directly, because a signal can arrive before
        // service.loop is assigned below. Following the owner before createDisplay asks for it
        // leaves no gap in which a new screen saver goes unnoticed.
        loop->followOwner(kScreenSaver, [this, served](bool hadOwner, bool hasOwner) {
            screenSaverChanged(*served, hadOwner, hasOwner);
        });
    }
    service.loop = std::move(loop);
    return *service.loop;
}

// Builds the handler for an answer whose caller has given up. It undoes the increment made by
// gaveUp; should the answer slip in before that increment, the two still cancel out. letGo runs on
// the loop's thread, so it may send but not wait.
DBusEventLoop::Handler LinuxPowerAssertions::overdueAnswer(Service& service, DBusEventLoop::Handler letGo) {
    return [this, &service, letGo = std::move(letGo)](sd_bus_message* answer) {
        {
            std::lock_guard lock(mutex_);
            --service.overdue;
        }
        logger_.notice("%s answered after the call was given up; what it handed out is let go of",
                       service.name);
        letGo(answer);
    };
}

PowerAssertions::Created LinuxPowerAssertions::create(const PowerAssertionRequest& request) {
    std::lock_guard calls(callsMutex_);
    if (request.type == kSystemSleep)
        return createSleep(request);
    if (request.type == kDisplaySleep)
        return createDisplay(request);
    return Created{ioreturn::badArgument, 0, {}};
}

PowerAssertions::Created LinuxPowerAssertions::createSleep(const PowerAssertionRequest& request) {
    try {
        DBusEventLoop& loop = connect(logind_);
        {
            std::lock_guard lock(mutex_);
            // While an earlier Inhibit is unanswered, a new one fails at once instead of waiting
            // the full time again and piling up requests.
            if (logind_.overdue > 0)
                return failed(request, ioreturn::error, notAnswered(logind_));
        }
        std::optional<DBusMessage> answer =
            loop.callWithin(answerWait_,
                            overdueAnswer(logind_,
                                          [](sd_bus_message*) {
                                              // Freeing the answer closes the descriptor it carries, and with
                                              // it the lock.
                                          }),
                            InhibitorLock::kLogind, InhibitorLock::kPath, InhibitorLock::kManager, "Inhibit",
                            "ssss", "sleep:idle", applicationName_.c_str(), kSleepReason, "block");
        if (!answer)
            return failed(request, ioreturn::error, gaveUp(logind_));
        // fromReply runs before add, so a descriptor that cannot be kept throws without leaving an
        // entry behind.
        return Created{
            ioreturn::success, add(Held{request.type, InhibitorLock::fromReply(answer->get()), {}}), {}};
    } catch (const DBusError& error) {
        return failed(request, statusOf(error), describe(logind_, error));
    }
}

// Belongs after a timed-out callWithin that was given an overdueAnswer handler, once for each,
// because that handler takes the count down again.
std::string LinuxPowerAssertions::gaveUp(Service& service) {
    std::lock_guard lock(mutex_);
    ++service.overdue;
    return std::string(service.name) + " did not answer within " + seconds(answerWait_);
}

bool LinuxPowerAssertions::screenSaverPresent(DBusEventLoop& loop) {
    // Asking the bus who owns the name does not start the service, as a call to the name itself
    // could.
    std::optional<DBusMessage> answer =
        loop.callWithin(answerWait_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "NameHasOwner", "s", kScreenSaver);
    // NoReply does not count as serviceMissing, so a silent bus makes createDisplay fail instead
    // of passing for a desktop without a screen saver.
    if (!answer)
        throw DBusError("org.freedesktop.DBus.Error.NoReply", "the session bus did not answer NameHasOwner");
    // sd-bus writes a boolean as a full int, so a C++ bool here would be overrun.
    int owned = 0;
    const int result = sd_bus_message_read(answer->get(), "b", &owned);
    if (result < 0)
        throw DBusError::from(nullptr, result, "NameHasOwner");
    return owned != 0;
}

// Adds the entry first and then asks for the cookie. With no screen saver or no session bus it
// still succeeds, with an entry that has no cookie. Otherwise the entry is marked inhibiting while
// the request is out, which keeps screenSaverChanged from asking a second time.
PowerAssertions::Created LinuxPowerAssertions::createDisplay(const PowerAssertionRequest& request) {
    DBusEventLoop* loop = nullptr;
    try {
        loop = &connect(screenSaver_);
        if (!screenSaverPresent(*loop))
            loop = nullptr;
    } catch (const DBusError& error) {
        if (!error.serviceMissing())
            return failed(request, statusOf(error), describe(screenSaver_, error));
        loop = nullptr;
    }
    // Held before it is asked for, so a screen saver that appears meanwhile asks for it too.
    const std::uint32_t id = add(Held{request.type, {}, {}, loop != nullptr});
    if (loop == nullptr) {
        std::lock_guard lock(mutex_);
        if (!reportedNoScreenSaver_) {
            reportedNoScreenSaver_ = true;
            logger_.notice("No %s on %s: the desktop's idle display sleep is not held off until one appears",
                           kScreenSaver, screenSaver_.bus.describe());
        }
        return Created{ioreturn::success, id, {}};
    }
    // The entry exists before the request, so the failing paths below must remove it. A bad reply
    // runs this twice, here and in the catch, which is harmless because erasing an unknown id does
    // nothing.
    const auto drop = [this, id] {
        std::lock_guard lock(mutex_);
        held_.erase(id);
    };
    try {
        {
            std::lock_guard lock(mutex_);
            if (screenSaver_.overdue > 0) {
                held_.erase(id);
                return failed(request, ioreturn::error, notAnswered(screenSaver_));
            }
        }
        std::optional<DBusMessage> answer = loop->callWithin(
            answerWait_,
            overdueAnswer(screenSaver_,
                          [loop](sd_bus_message* late) {
                              std::uint32_t cookie = 0;
                              // A cookie granted this late belongs to no entry and would keep the
                              // display awake with nobody to release it, so it goes straight back.
                              if (!answeredWithError(late) && sd_bus_message_read(late, "u", &cookie) > 0)
                                  unInhibitLater(*loop, cookie);
                          }),
            kScreenSaver, kScreenSaverPath, kScreenSaver, "Inhibit", "ss", applicationName_.c_str(),
            kDisplayReason);
        if (!answer) {
            drop();
            return failed(request, ioreturn::error, gaveUp(screenSaver_));
        }
        std::uint32_t cookie = 0;
        const int result = sd_bus_message_read(answer->get(), "u", &cookie);
        if (result < 0) {
            drop();
            throw DBusError::from(nullptr, result, "Inhibit reply");
        }
        std::lock_guard lock(mutex_);
        // The entry is still there: erasing one takes callsMutex_, which create holds, and
        // screenSaverChanged only alters fields.
        Held& held = held_.at(id);
        held.inhibiting = false;
        held.cookie = cookie;
        return Created{ioreturn::success, id, {}};
    } catch (const DBusError& error) {
        drop();
        return failed(request, statusOf(error), describe(screenSaver_, error));
    }
}

// Hands a cookie back without waiting, so handlers on the loop's thread can use it. The null
// handler is an empty std::function; calling it throws, and runHandler drops that, so the answer
// is ignored.
void LinuxPowerAssertions::unInhibitLater(DBusEventLoop& loop, std::uint32_t cookie) {
    try {
        loop.send(nullptr, kScreenSaver, kScreenSaverPath, kScreenSaver, "UnInhibit", "u", cookie);
    } catch (const DBusError&) {
        // The connection closed, and took the inhibition along.
    }
}

// Runs on the loop's thread. A screen saver replaced by another is both gone and present: the old
// cookie, which means nothing to the new owner, is dropped and a new one is asked for in the same
// pass. With (true, false) the cookies are just dropped.
void LinuxPowerAssertions::screenSaverChanged(DBusEventLoop& loop, bool gone, bool present) {
    // The loop's mutex is already held here, so the order is loop first, then mutex_. Another
    // thread that called into the loop while holding mutex_ could deadlock with this one.
    std::lock_guard lock(mutex_);
    for (auto& [id, held] : held_) {
        if (held.type != kDisplaySleep)
            continue;
        if (gone) {
            held.cookie.reset();
            held.inhibiting = false;
        }
        if (!present || held.cookie || held.inhibiting)
            continue;
        held.inhibiting = true;
        // The answer finds the assertion by id, because the entry may be erased before it arrives
        // and a reference to it would dangle.
        const std::uint32_t wanted = id;
        try {
            loop.send(
                [this, &loop, wanted](sd_bus_message* answer) {
                    std::uint32_t cookie = 0;
                    const bool granted =
                        !answeredWithError(answer) && sd_bus_message_read(answer, "u", &cookie) > 0;
                    std::lock_guard lock(mutex_);
                    auto entry = held_.find(wanted);
                    // The assertion was released meanwhile, or createDisplay has already stored a
                    // cookie. Either way this grant is surplus and goes back.
                    if (entry == held_.end() || entry->second.cookie) {
                        if (granted)
                            unInhibitLater(loop, cookie);
                        return;
                    }
                    // Cleared after a refusal too: the assertion stays without a cookie, and the
                    // next screen saver to appear is asked again.
                    entry->second.inhibiting = false;
                    if (granted)
                        entry->second.cookie = cookie;
                },
                kScreenSaver, kScreenSaverPath, kScreenSaver, "Inhibit", "ss", applicationName_.c_str(),
                kDisplayReason);
        } catch (const DBusError&) {
            // Nothing was sent, so the mark must go, or later owner changes would skip this entry.
            held.inhibiting = false;
        }
    }
}

// Call it with callsMutex_ held and mutex_ free, as it can wait for answerWait_ seconds. Running
// out of time counts as success, because the request has been queued.
std::int32_t LinuxPowerAssertions::unInhibit(std::uint32_t cookie, const std::string& type) {
    // A connection that closed took its inhibitions along.
    if (!screenSaver_.loop || !screenSaver_.loop->isOpen())
        return ioreturn::success;
    try {
        const std::optional<DBusMessage> answer = screenSaver_.loop->callWithin(
            answerWait_, nullptr, kScreenSaver, kScreenSaverPath, kScreenSaver, "UnInhibit", "u", cookie);
        // The request is on its way: the screen saver ends the inhibition when it reads it.
        if (!answer)
            logger_.notice("%s did not answer UnInhibit within %s; the inhibition ends when it reads it",
                           screenSaver_.name, seconds(answerWait_));
    } catch (const DBusError& error) {
        // A screen saver that went away took its inhibitions along.
        if (!error.serviceMissing()) {
            logger_.error("%s could not be released: %s", type, describe(screenSaver_, error));
            return statusOf(error);
        }
    }
    return ioreturn::success;
}

std::int32_t LinuxPowerAssertions::release(std::uint32_t id) {
    std::lock_guard calls(callsMutex_);
    std::optional<std::uint32_t> cookie;
    std::string type;
    {
        std::lock_guard lock(mutex_);
        auto entry = held_.find(id);
        if (entry == held_.end())
            return ioreturn::notFound;
        // Does nothing for a display assertion, whose lock is empty, so both types share this
        // path.
        entry->second.lock.release();
        cookie = entry->second.cookie;
        type = entry->second.type;
        // Without a cookie nothing more is held; an Inhibit still awaited finds no assertion and hands
        // its cookie back.
        if (!cookie) {
            held_.erase(entry);
            return ioreturn::success;
        }
    }
    const std::int32_t status = unInhibit(*cookie, type);
    // The entry goes only when the cookie was given back; after a failure the caller can release
    // the same id again.
    if (status == ioreturn::success) {
        std::lock_guard lock(mutex_);
        held_.erase(id);
    }
    return status;
}

std::uint32_t LinuxPowerAssertions::add(Held held) {
    std::lock_guard lock(mutex_);
    const std::uint32_t id = nextId_;
    // After 4294967295 the count goes on at 1, because 0 is the id that failed results carry.
    nextId_ = nextId_ == UINT32_MAX ? 1 : nextId_ + 1;
    held_.emplace(id, std::move(held));
    return id;
}

PowerAssertions::Created LinuxPowerAssertions::failed(const PowerAssertionRequest& request,
                                                      std::int32_t status, const std::string& failure) {
    logger_.error("%s could not be held: %s", request.type, failure);
    return Created{status, 0, failure};
}

std::string LinuxPowerAssertions::describe(const Service& service, const DBusError& error) const {
    const std::string& name = error.name();
    const std::string bus = service.bus.describe();
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner")
        return std::string(service.name) + " is not on " + bus + " (" + name + ")";
    // Tested before accessDenied, which also matches local errno names: System.Error.EACCES
    // therefore reads "cannot reach", while an AccessDenied from the bus reads "refused".
    if (name.rfind("System.Error.", 0) == 0)
        return "cannot reach " + std::string(service.name) + " on " + bus + " (" + error.description() + ")";
    if (error.accessDenied())
        return std::string(service.name) + " refused (" + error.description() + ")";
    return std::string(service.name) + " failed (" + error.description() + ")";
}

std::string LinuxPowerAssertions::notAnswered(const Service& service) const {
    return std::string(service.name) + " has not answered an earlier request yet";
}

// ServiceUnknown gives unsupported and AccessDenied gives notPermitted; names in neither group,
// such as NoReply, end as the general error.
std::int32_t LinuxPowerAssertions::statusOf(const DBusError& error) {
    if (error.serviceMissing())
        return ioreturn::unsupported;
    if (error.accessDenied())
        return ioreturn::notPermitted;
    return ioreturn::error;
}

}  // namespace zavrino::platform
