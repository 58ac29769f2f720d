#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Paths.hpp"
#include "platform/PowerAssertions.hpp"

namespace zavrino::platform {

/// The power assertions of the simulated machine. Each held assertion is one file
/// "<simulated machine>/assertions/<id>.json", so every process and a person can see what is held:
///
///     {"id":1234,"type":"PreventUserIdleSystemSleep","name":"…","details":"…","timeoutSeconds":3600,
///      "timeoutAction":"TimeoutActionTurnOff","pid":4321,"processStart":987654,"boot":1797418484,
///      "createdAt":5123.25}
///
/// `pid` and `processStart` name the owning process, `boot` the boot it was made in (seconds since
/// 1970), `createdAt` the continuous time (seconds since boot, sleep included) of its creation. As the
/// machine does, an assertion whose time-out has passed is no longer in force ("TimeoutActionTurnOff"),
/// and one whose owner has ended is dropped.
///
/// An optional "faults.json" in the same folder makes calls fail with a given status, for trying out
/// failure paths on a running system:
///
///     {"create": {"PreventUserIdleDisplaySleep": 3758097084}, "release": 3758097084}
///
/// Each call takes a status for every type or an object of statuses by type ("*" for any type);
/// statuses are signed or unsigned 32-bit numbers; 0 means no fault.
class SimulatedPowerAssertions final : public PowerAssertions {
  public:
    /// The process an assertion belongs to.
    struct Owner {
        pid_t pid = 0;
        /// Start time in clock ticks since boot; tells a reused pid from the original process.
        std::uint64_t startTime = 0;

        /// This process.
        static Owner current();
        friend bool operator==(const Owner&, const Owner&) = default;
    };

    /// One held assertion as the machine shows it.
    struct Entry {
        std::uint32_t id = 0;
        std::string type;
        std::string name;
        std::string details;
        double timeoutSeconds = 0;
        std::string timeoutAction;
        Owner owner;
        std::int64_t boot = 0;
        double createdAt = 0;

        /// Whether the time-out has passed at continuous time `now` (never without a time-out).
        bool timedOut(double now) const;
        /// Whether the assertion still keeps its kind of idle sleep from happening at `now`.
        bool inForce(double now) const;
    };

    static constexpr const char* kTimeoutActionTurnOff = "TimeoutActionTurnOff";

    /// `continuousNow` answers seconds of continuous time, the clock time-outs run on; `owner` is the
    /// process the created assertions belong to.
    SimulatedPowerAssertions(Paths paths, std::function<double()> continuousNow,
                             Owner owner = Owner::current());

    Created create(const PowerAssertionRequest& request) override;
    std::int32_t release(std::uint32_t id) override;

    /// The folder of the assertion files.
    static std::filesystem::path directory(const Paths& paths);

    /// Every assertion whose owner still runs, ordered by identifier. Files of ended owners or of an
    /// earlier boot are removed on the way; files that cannot be read are skipped.
    static std::vector<Entry> held(const Paths& paths);

  private:
    Paths paths_;
    std::function<double()> continuousNow_;
    Owner owner_;
};

}  // namespace zavrino::platform
