#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "runtime/Date.hpp"

namespace zavrino::platform {

/// Ends one change observation of the software updater when destroyed.
class SoftwareUpdateObservation {
  public:
    SoftwareUpdateObservation() = default;
    explicit SoftwareUpdateObservation(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    SoftwareUpdateObservation(SoftwareUpdateObservation&& other) noexcept
        : cancel_(std::exchange(other.cancel_, nullptr)) {}
    SoftwareUpdateObservation& operator=(SoftwareUpdateObservation&& other) noexcept {
        if (this != &other) {
            end();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    ~SoftwareUpdateObservation() { end(); }

  private:
    void end() {
        if (cancel_)
            std::exchange(cancel_, nullptr)();
    }
    std::function<void()> cancel_;
};

/// The software-update framework's updater: its state and settings.
class SoftwareUpdater {
  public:
    enum class Property { canCheckForUpdates, automaticallyChecksForUpdates, lastUpdateCheckDate };

    virtual ~SoftwareUpdater() = default;

    /// Whether a check may start now (false while one runs or an update is being installed).
    virtual bool canCheckForUpdates() const = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool enabled) = 0;
    virtual std::optional<Date> lastUpdateCheckDate() const = 0;

    /// Calls `onChange` after every change of `property` (not for its current value). The call may
    /// come on any thread; it lasts as long as the returned observation.
    [[nodiscard]] virtual SoftwareUpdateObservation observe(Property property,
                                                            std::function<void()> onChange) = 0;
};

}  // namespace zavrino::platform
