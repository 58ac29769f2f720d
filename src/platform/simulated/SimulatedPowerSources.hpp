#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/Paths.hpp"
#include "platform/PowerSources.hpp"

namespace zavrino::platform {

/// The simulated machine's power sources: one JSON file that a person, the control tool or a test
/// writes, below the simulated machine (`Paths::simulatedMachine()`):
///
///   power-sources.json
///     {
///       "providingType": "Battery Power",
///       "sources": [
///         { "Type": "InternalBattery", "Is Present": true, "Current Capacity": 80, "Max Capacity": 100 }
///       ]
///     }
///
/// "providingType" is "AC Power", "Battery Power" or any other text; "sources" lists each source's
/// description with values of any JSON type (readers apply their own rules to wrong-typed values).
/// A missing, unreadable or oversized file, or one that is not a JSON object, is a machine without
/// power-source information. A missing or non-text "providingType" is no providing type; a missing
/// or non-array "sources" is an empty list.
///
/// Change notices come through inotify on the machine folder, so a file written in place and one
/// replaced atomically are both noticed. Watching creates the machine folder (0755) when missing.
class SimulatedPowerSources final : public PowerSources {
  public:
    /// `machine` is the simulated machine's folder.
    explicit SimulatedPowerSources(std::filesystem::path machine);
    explicit SimulatedPowerSources(const Paths& paths);

    /// "<machine>/power-sources.json"
    std::filesystem::path file() const;

    std::optional<PowerSourcesSnapshot> snapshot() const override;
    std::unique_ptr<NoticeSubscription> watchChanges(std::function<void()> onChange) override;

    /// Replaces the file atomically with `snapshot` (no providing type leaves the key out); creates
    /// the machine folder when missing. Throws `FileError`.
    void write(const PowerSourcesSnapshot& snapshot) const;
    /// Replaces the file atomically with arbitrary content. Throws `FileError`.
    void writeRaw(std::string_view content) const;

  private:
    std::filesystem::path machine_;
};

}  // namespace zavrino::platform
