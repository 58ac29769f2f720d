#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "foundation/Paths.hpp"
#include "platform/ThermalState.hpp"

namespace zavrino::platform {

/// The simulated machine's thermal state: one text file below the simulated machine
/// (`Paths::simulatedMachine()`) that a person, the control tool or a test writes:
///
///   thermal-state    a whole number in decimal ("0" nominal … "3" critical, any other number is a
///                    state nobody knows), optionally followed by one newline
///
/// A missing file is a machine that reports no pressure: nominal (0). Content that is not a
/// non-negative whole number (or an unreadable or oversized file) reads as `ThermalState::unreadable`.
///
/// Change notices come through inotify on the machine folder. Watching creates the machine folder
/// (0755) when missing.
class SimulatedThermalState final : public ThermalState {
  public:
    explicit SimulatedThermalState(std::filesystem::path machine);
    explicit SimulatedThermalState(const Paths& paths);

    /// "<machine>/thermal-state"
    std::filesystem::path file() const;

    std::int64_t thermalState() const override;
    std::unique_ptr<NoticeSubscription> watchChanges(std::function<void()> onChange) override;

    /// Replaces the file atomically with `state`; creates the machine folder when missing.
    /// Throws `FileError`.
    void write(std::int64_t state) const;
    /// Replaces the file atomically with arbitrary content. Throws `FileError`.
    void writeRaw(std::string_view content) const;

  private:
    std::filesystem::path machine_;
};

}  // namespace zavrino::platform
