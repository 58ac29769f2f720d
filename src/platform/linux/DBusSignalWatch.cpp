/*
 * Listens for signals on a connection of its own and hands them to one handler on a dedicated
 * thread. The constructor installs the match rules and then starts the thread, which alone uses
 * the connection until it is joined, so there is no lock. The thread alternates between draining
 * sd-bus and sleeping in poll on the bus socket and an eventfd, which the destructor writes to
 * before joining.
 */
#include "platform/linux/DBusSignalWatch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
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
    // Rounds up, so 250 microseconds left give 1 ms; a result of 0 would make the loop spin until
    // the deadline.
    const std::uint64_t milliseconds = (deadline - nowMicroseconds + 999) / 1000;
    return milliseconds > static_cast<std::uint64_t>(std::numeric_limits<int>::max())
               ? std::numeric_limits<int>::max()
               : static_cast<int>(milliseconds);
}

}  // namespace

std::string DBusSignalWatch::Match::rule() const {
    std::string text = "type='signal'";
    appendKey(text, "sender", sender);
    appendKey(text, "path", path);
    appendKey(text, "interface", interface);
    appendKey(text, "member", member);
    appendKey(text, "arg0", arg0);
    return text;
}

DBusSignalWatch::DBusSignalWatch(DBusConnection connection, const std::vector<Match>& matches,
                                 Handler onSignal)
    : connection_(std::move(connection)), onSignal_(std::move(onSignal)) {
    for (const Match& match : matches) {
        // A floating match lives as long as the connection.
        const std::string rule = match.rule();
        // The watch itself is the user data that dispatch casts back, so its address must not
        // change while the connection can deliver signals.
        const int result =
            sd_bus_add_match(connection_.get(), nullptr, rule.c_str(), &DBusSignalWatch::dispatch, this);
        if (result < 0)
            throw DBusError::from(nullptr, result, "AddMatch " + rule);
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0)
        throw DBusError::from(nullptr, -errno, "eventfd");
    try {
        // Starts last, once the handler, the rules and the eventfd are in place. A throwing
        // constructor runs no destructor, so the catch closes the descriptor.
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& failure) {
        ::close(stopFd_);
        throw DBusError::from(nullptr, -failure.code().value(), "start the signal thread");
    }
}

DBusSignalWatch::~DBusSignalWatch() {
    const std::uint64_t one = 1;
    while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // The descriptor is closed only after the join, because the thread polls it until it ends.
    thread_.join();
    ::close(stopFd_);
}

int DBusSignalWatch::dispatch(sd_bus_message* signal, void* watch, sd_bus_error* /*error*/) {
    auto* self = static_cast<DBusSignalWatch*>(watch);
    try {
        self->onSignal_(self->connection_, signal);
    } catch (...) {
        // A handler's failure must not stop the notices.
    }
    // Zero lets sd-bus go on to its other matches, so a signal that fits two rules reaches the
    // handler once for each.
    return 0;
}

void DBusSignalWatch::run() {
    sd_bus* bus = connection_.get();
    while (true) {
        int processed = 0;
        // Empties sd-bus's queue before polling; messages it has already read no longer make the
        // socket readable.
        do {
            processed = sd_bus_process(bus, nullptr);
        } while (processed > 0);
        if (processed < 0)
            return;  // The bus went away.
        pollfd descriptors[2] = {
            {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
            {stopFd_, POLLIN, 0},
        };
        if (descriptors[0].fd < 0)
            return;
        const int ready = ::poll(descriptors, 2, pollTimeout(bus));
        if (ready < 0 && errno != EINTR)
            return;
        // The count need not be read back, as the first wake ends the thread.
        if (descriptors[1].revents != 0)
            return;
    }
}

}  // namespace zavrino::platform
