#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/Paths.hpp"
#include "platform/SleepSettingReading.hpp"

namespace zavrino {

/// The simulated machine's system-wide sleep setting: the "SleepDisabled" property of the
/// power-management root domain. The stand-in pmset writes it; both programs read it.
///
/// On disk, below the simulated machine (`Paths::simulatedMachine()`):
///   iokit/IOPMrootDomain/                the root domain; missing means the root domain is unavailable
///   iokit/IOPMrootDomain/SleepDisabled   the property: "true" or "false" (one trailing newline allowed);
///                                        missing means the property is unavailable, any other content
///                                        (or a file too large or not a regular file) is not a Boolean
///
/// The property is replaced atomically, so a reader never sees a half-written value.
/// Plain file operations: safe from any thread; no state of its own.
class SimulatedSleepSetting {
  public:
    /// What a read found.
    using Reading = platform::SleepSettingReading;
    using State = Reading::State;

    /// `machine` is the simulated machine's folder (`Paths::simulatedMachine()`).
    explicit SimulatedSleepSetting(std::filesystem::path machine);
    explicit SimulatedSleepSetting(const platform::Paths& paths);

    /// "<machine>/iokit/IOPMrootDomain"
    std::filesystem::path rootDomain() const;
    /// "<machine>/iokit/IOPMrootDomain/SleepDisabled"
    std::filesystem::path property() const;

    /// Reads the property. Never throws: every problem is one of the states above.
    Reading read() const;

    /// Replaces the property with "true" or "false". The root domain must exist: a machine without
    /// one has nothing to write to (throws `platform::FileError`).
    void write(bool sleepDisabled) const;

    /// Replaces the property with arbitrary content (for a machine whose property holds no Boolean).
    void writeRaw(std::string_view content) const;

    /// Creates the root domain folder (mode 0755) when it is missing.
    void createRootDomain() const;

  private:
    std::filesystem::path machine_;
};

}  // namespace zavrino
