/*
 * Runs one bus connection on its own thread and lets other threads queue calls and match rules on
 * it. A caller takes the mutex, queues its work in sd-bus and writes to an eventfd; the thread
 * then leaves poll, takes the mutex and lets sd_bus_process send, receive and run handlers. A
 * blocking call is built on the asynchronous one: its handler stores the reply in a shared
 * Waiting, on whose condition variable the caller sleeps. Each handler is a heap object owned by
 * its sd-bus slot.
 */
#include "platform/linux/DBusEventLoop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <system_error>

namespace zavrino::platform {

namespace {

void appendKey(std::string& rule, const char* key, const std::string& value) {
    if (value.empty())
        return;
    // Names, paths and members hold no quotes; a value that did would change the rule.
    if (value.find('\'') != std::string::npos)
        throw DBusError("org.freedesktop.DBus.Error.MatchRuleInvalid", "quote in match value");
    // The comma can lead because the text already starts with "type='signal'"; member "Lock" adds
    // ",member='Lock'".
    rule += ",";
    rule += key;
    rule += "='";
    rule += value;
    rule += "'";
}

/// Milliseconds until sd-bus's next deadline (absolute CLOCK_MONOTONIC microseconds); -1 for none.
int pollTimeout(sd_bus* bus) {
    std::uint64_t deadline = 0;
    if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == std::numeric_limits<std::uint64_t>::max())
        return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowMicroseconds =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    if (deadline <= nowMicroseconds)
        return 0;
    // Rounds up, so 1500 microseconds become (1500 + 999) / 1000 = 2 ms. Rounding down would wake
    // poll before the deadline and make the loop spin until it is reached.
    const std::uint64_t milliseconds = (deadline - nowMicroseconds + 999) / 1000;
    return milliseconds > static_cast<std::uint64_t>(std::numeric_limits<int>::max())
               ? std::numeric_limits<int>::max()
               : static_cast<int>(milliseconds);
}

/// A handler kept by sd-bus as a slot's user data, freed with the slot.
int runHandler(sd_bus_message* message, void* handler, sd_bus_error* /*error*/) {
    // sd-bus is C code, so no exception may unwind through its frames.
    try {
        (*static_cast<DBusEventLoop::Handler*>(handler))(message);
    } catch (...) {
        // A handler's failure must not stop the loop.
    }
    return 0;
}

void freeHandler(void* handler) {
    delete static_cast<DBusEventLoop::Handler*>(handler);
}

/// Hands `slot`, whose user data is a handler, to its connection: it lives as long as the connection (or
/// until its call is answered) and frees the handler when it goes.
void adopt(sd_bus_slot* slot) {
    // The destroy callback is set only once the slot exists, so a caller whose sd-bus call failed
    // deletes the handler itself. Floating then moves ownership to the connection, and the unref
    // drops just the local reference.
    sd_bus_slot_set_destroy_callback(slot, &freeHandler);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
}

}  // namespace

std::string DBusEventLoop::Match::rule() const {
    std::string text = "type='signal'";
    appendKey(text, "sender", sender);
    appendKey(text, "path", path);
    appendKey(text, "interface", interface);
    appendKey(text, "member", member);
    appendKey(text, "arg0", arg0);
    return text;
}

DBusEventLoop::DBusEventLoop(DBusConnection connection) : connection_(std::move(connection)) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0)
        throw DBusError::from(nullptr, -errno, "eventfd");
    try {
        // The thread starts last because run() needs the eventfd. If it cannot start, the
        // destructor will not run either, so the catch closes the descriptor.
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& failure) {
        ::close(wakeFd_);
        throw DBusError::from(nullptr, -failure.code().value(), "start the bus thread");
    }
}

DBusEventLoop::~DBusEventLoop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    // The mutex has to be free by now: the thread takes it to see stopping_. The connection is
    // closed after the join, when member destruction begins.
    thread_.join();
    ::close(wakeFd_);
}

bool DBusEventLoop::isOpen() const {
    std::lock_guard lock(mutex_);
    return connection_.isOpen();
}

void DBusEventLoop::addMatch(const Match& match, Handler onSignal) {
    const std::string rule = match.rule();
    std::lock_guard lock(mutex_);
    auto* handler = new Handler(std::move(onSignal));
    sd_bus_slot* slot = nullptr;
    // Waits for the bus to confirm the rule. The mutex keeps the thread from reading the
    // connection meanwhile.
    const int result = sd_bus_add_match(connection_.get(), &slot, rule.c_str(), &runHandler, handler);
    if (result < 0) {
        delete handler;
        throw DBusError::from(nullptr, result, "AddMatch " + rule);
    }
    adopt(slot);
    // Signals that arrived during that wait may already sit in sd-bus's own queue, where polling
    // the socket does not show them, so the thread has to process again.
    wake();
}

void DBusEventLoop::followOwner(const char* name,
                                std::function<void(bool hadOwner, bool hasOwner)> onChange) {
    addMatch(
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", name},
        [onChange = std::move(onChange)](sd_bus_message* signal) {
            const char* owned = nullptr;
            const char* oldOwner = nullptr;
            const char* newOwner = nullptr;
            // The bus writes a missing owner as an empty text: ("", ":1.42") becomes
            // onChange(false, true), and (":1.42", "") becomes onChange(true, false).
            if (sd_bus_message_read(signal, "sss", &owned, &oldOwner, &newOwner) > 0)
                onChange(*oldOwner != '\0', *newOwner != '\0');
        });
}

// Uses the connection without locking, so the caller must hold the mutex; the public send holds it
// from here until the call is queued.
DBusMessage DBusEventLoop::newCall(const char* destination, const char* path, const char* interface,
                                   const char* member) {
    DBusMessage call;
    const int result =
        sd_bus_message_new_method_call(connection_.get(), call.out(), destination, path, interface, member);
    if (result < 0)
        throw DBusError::from(nullptr, result, member);
    return call;
}

void DBusEventLoop::append(const DBusMessage& call, int result) {
    if (result < 0)
        throw DBusError::from(nullptr, result, sd_bus_message_get_member(call.get()));
}

void DBusEventLoop::send(const DBusMessage& call, Handler onAnswer) {
    auto* handler = new Handler(std::move(onAnswer));
    sd_bus_slot* slot = nullptr;
    // No time-out of sd-bus's own: a late answer must still find its handler.
    const int result = sd_bus_call_async(connection_.get(), &slot, call.get(), &runHandler, handler,
                                         std::numeric_limits<std::uint64_t>::max());
    if (result < 0) {
        delete handler;
        throw DBusError::from(nullptr, result, sd_bus_message_get_member(call.get()));
    }
    adopt(slot);
    wake();
}

void DBusEventLoop::wake() {
    // The eventfd keeps its count until it is read, so a wake that comes before the thread reaches
    // poll is not lost.
    const std::uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void DBusEventLoop::run() {
    while (true) {
        pollfd descriptors[2] = {{-1, 0, 0}, {wakeFd_, POLLIN, 0}};
        int timeout = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            sd_bus* bus = connection_.get();
            int processed = 0;
            // Drains everything before polling, since messages sd-bus has already read no longer
            // make the socket readable.
            do {
                processed = sd_bus_process(bus, nullptr);
            } while (processed > 0 && !stopping_);
            if (processed < 0)
                return;  // The bus went away; what was awaited has had its error answer.
            // Read under the mutex, right after processing. The poll below runs without it, so
            // callers can queue work, and their wake brings the loop back here for fresh values.
            descriptors[0] = {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0};
            timeout = pollTimeout(bus);
        }
        if (descriptors[0].fd < 0)
            return;
        const int ready = ::poll(descriptors, 2, timeout);
        if (ready < 0 && errno != EINTR)
            return;
        if (descriptors[1].revents != 0) {
            std::uint64_t count = 0;
            // Resets the count; left unread, it would make every later poll return at once.
            while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
    }
}

// Runs on the loop's thread. The mutex decides between reply and abandoned, so an answer goes
// either to the waiting caller or to onLate, never to both.
void DBusEventLoop::Waiting::answer(sd_bus_message* message) {
    std::unique_lock lock(mutex);
    if (abandoned) {
        lock.unlock();
        if (onLate)
            onLate(message);
        return;
    }
    // Takes a reference of its own, because sd-bus drops its one after the handler returns.
    reply.emplace(sd_bus_message_ref(message));
    answered.notify_all();
}

std::optional<DBusMessage> DBusEventLoop::Waiting::await(double seconds, const char* member) {
    std::unique_lock lock(mutex);
    // The predicate covers an answer that came before the wait began, as well as spurious
    // wake-ups.
    if (!answered.wait_for(lock, std::chrono::duration<double>(seconds),
                           [this] { return reply.has_value(); })) {
        // The lock is held again here, so an answer from now on sees the flag and goes to onLate.
        abandoned = true;
        return std::nullopt;
    }
    DBusMessage message = std::move(*reply);
    const sd_bus_error* error = sd_bus_message_get_error(message.get());
    if (error != nullptr && sd_bus_error_is_set(error))
        throw DBusError::from(error, -EIO, member);
    return message;
}

}  // namespace zavrino::platform
