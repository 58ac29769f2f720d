#include "platform/linux/LinuxPowerSources.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/linux/DBusEventLoop.hpp"
#include "platform/linux/Listeners.hpp"

namespace zavrino::platform {

namespace {

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// UPower's device kinds.
constexpr std::uint32_t kKindBattery = 2;
constexpr std::uint32_t kKindUps = 3;

/// What is known of UPower's properties; a property UPower did not tell is none.
struct Known {
    std::optional<bool> onBattery;
    std::optional<std::uint32_t> kind;
    std::optional<bool> present;
    std::optional<double> percentage;

    std::optional<PowerSourcesSnapshot> snapshot() const {
        if (!onBattery)
            return std::nullopt;
        PowerSourcesSnapshot snapshot;
        snapshot.providingType = *onBattery ? "Battery Power" : "AC Power";
        // Without a display device of a battery's kind, a machine whose batteries UPower cannot tell.
        if (!kind || (*kind != kKindBattery && *kind != kKindUps) || !present || !percentage)
            return snapshot;
        nlohmann::json description = nlohmann::json::object();
        description["Type"] = *kind == kKindBattery ? "InternalBattery" : "UPS";
        description["Is Present"] = *present;
        if (std::isfinite(*percentage) && *percentage >= 0 && *percentage <= 100) {
            description["Current Capacity"] = static_cast<std::int64_t>(std::llround(*percentage * 100));
            description["Max Capacity"] = LinuxPowerSources::kMaxCapacity;
        }
        snapshot.descriptions.push_back(std::move(description));
        return snapshot;
    }
};

/// Reads a variant holding one value of the trivial type `type` into `value`; skips one of another type.
template <class Value>
void readVariant(sd_bus_message* message, char type, std::optional<Value>& value) {
    char found = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(message, &found, &contents) < 0 || contents == nullptr ||
        contents[0] != type || contents[1] != '\0') {
        sd_bus_message_skip(message, "v");
        return;
    }
    const char signature[2] = {type, '\0'};
    Value read{};
    if (sd_bus_message_enter_container(message, 'v', signature) < 0)
        return;
    if (sd_bus_message_read_basic(message, type, &read) >= 0)
        value = read;
    sd_bus_message_exit_container(message);
}

}  // namespace

/// Follows UPower on a loop of its own and keeps what it told.
class LinuxPowerSources::Follower {
  public:
    Follower(DBusConnection connection, double firstReadingWait)
        : firstReadingWait_(firstReadingWait), loop_(std::move(connection)) {
        loop_.addMatch({kService, "", kProperties, "PropertiesChanged", ""},
                       [this](sd_bus_message* signal) { propertiesChanged(signal); });
        loop_.followOwner(kService, [this](bool, bool hasOwner) { ownerChanged(hasOwner); });
        readAll();
    }

    std::optional<PowerSourcesSnapshot> snapshot() const {
        Known known;
        {
            std::unique_lock lock(mutex_);
            firstReading_.wait_for(lock, std::chrono::duration<double>(firstReadingWait_),
                                   [this] { return unanswered_ == 0; });
            known = known_;
        }
        // Asked without `mutex_`: the loop's thread takes `mutex_` while it holds the connection.
        if (!loop_.isOpen())
            return std::nullopt;
        return known.snapshot();
    }

    Listeners<> listeners;

  private:
    /// Reads both objects afresh; answers of an earlier reading that come after it are not used.
    void readAll() {
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            generation = ++generation_;
        }
        readObject(kPath, kService, generation);
        readObject(kDisplayDevice, kDeviceInterface, generation);
    }

    void readObject(const char* path, const char* interface, std::uint64_t generation) {
        try {
            loop_.send(
                [this, path, interface, generation](sd_bus_message* answer) {
                    {
                        std::lock_guard lock(mutex_);
                        if (unanswered_ > 0 && --unanswered_ == 0)
                            firstReading_.notify_all();
                        if (generation != generation_)
                            return;
                        forget(path);
                        if (sd_bus_message_is_method_error(answer, nullptr) <= 0)
                            apply(answer, path);
                    }
                    notify();
                },
                kService, path, kProperties, "GetAll", "s", interface);
        } catch (const DBusError&) {
            std::lock_guard lock(mutex_);
            unanswered_ = 0;
            firstReading_.notify_all();
        }
    }

    void propertiesChanged(sd_bus_message* signal) {
        const char* path = sd_bus_message_get_path(signal);
        const char* interface = nullptr;
        if (path == nullptr || sd_bus_message_read(signal, "s", &interface) < 0)
            return;
        const bool manager = std::strcmp(path, kPath) == 0 && std::strcmp(interface, kService) == 0;
        const bool device =
            std::strcmp(path, kDisplayDevice) == 0 && std::strcmp(interface, kDeviceInterface) == 0;
        if (!manager && !device)
            return;
        bool invalidated = false;
        {
            std::lock_guard lock(mutex_);
            apply(signal, manager ? kPath : kDisplayDevice);
            invalidated = sd_bus_message_enter_container(signal, 'a', "s") > 0 &&
                          sd_bus_message_at_end(signal, false) == 0;
        }
        // A property that changed without its value is read again.
        if (invalidated)
            readAll();
        notify();
    }

    void ownerChanged(bool hasOwner) {
        if (hasOwner) {
            readAll();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            ++generation_;
            known_ = Known{};
            unanswered_ = 0;
            firstReading_.notify_all();
        }
        notify();
    }

    /// Forgets what is known of the object at `path`.
    void forget(const char* path) {
        if (std::strcmp(path, kPath) == 0) {
            known_.onBattery.reset();
        } else {
            known_.kind.reset();
            known_.present.reset();
            known_.percentage.reset();
        }
    }

    /// Takes in a dictionary of properties ("a{sv}") of the object at `path`.
    void apply(sd_bus_message* message, const char* path) {
        const bool manager = std::strcmp(path, kPath) == 0;
        if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0)
            return;
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(message, "s", &name) < 0)
                return;
            if (manager && std::strcmp(name, "OnBattery") == 0)
                readBoolean(message, known_.onBattery);
            else if (!manager && std::strcmp(name, "Type") == 0)
                readVariant(message, 'u', known_.kind);
            else if (!manager && std::strcmp(name, "IsPresent") == 0)
                readBoolean(message, known_.present);
            else if (!manager && std::strcmp(name, "Percentage") == 0)
                readVariant(message, 'd', known_.percentage);
            else
                sd_bus_message_skip(message, "v");
            sd_bus_message_exit_container(message);
        }
        sd_bus_message_exit_container(message);
    }

    static void readBoolean(sd_bus_message* message, std::optional<bool>& value) {
        std::optional<int> read;
        readVariant(message, 'b', read);
        if (read)
            value = *read != 0;
    }

    void notify() { listeners.notify(); }

    const double firstReadingWait_;
    /// Taken by the loop's thread while it holds the connection: never hold it while calling the loop.
    mutable std::mutex mutex_;
    mutable std::condition_variable firstReading_;
    Known known_;
    std::uint64_t generation_ = 0;
    /// Answers the first reading still waits for; a snapshot waits for them, but never for a later reading.
    int unanswered_ = 2;
    // Last: stopped first, so no handler runs on what is already gone.
    DBusEventLoop loop_;
};

LinuxPowerSources::LinuxPowerSources(DBusAddress bus, double firstReadingWait) {
    try {
        follower_ = std::make_shared<Follower>(DBusConnection::open(bus), firstReadingWait);
    } catch (const DBusError&) {
        // No bus: no information, and no notices.
    }
}

LinuxPowerSources::~LinuxPowerSources() = default;

std::optional<PowerSourcesSnapshot> LinuxPowerSources::snapshot() const {
    return follower_ ? follower_->snapshot() : std::nullopt;
}

std::unique_ptr<NoticeSubscription> LinuxPowerSources::watchChanges(std::function<void()> onChange) {
    if (!follower_)
        return nullptr;
    return Listeners<>::subscribe(follower_, follower_->listeners, std::move(onChange));
}

}  // namespace zavrino::platform
