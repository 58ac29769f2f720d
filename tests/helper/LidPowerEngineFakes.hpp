#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "helper/LidPowerSystem.hpp"

namespace zavrino::testing {

/// An in-memory machine for the lease engine: a sleep setting, a marker, scripted faults, and the
/// list of calls in the order they came.
class RecordingLidPowerSystem final : public LidPowerSystem {
  public:
    /// The machine's setting: true when system sleep is disabled.
    bool sleepDisabled = false;
    bool marker = false;

    /// Faults. `readsFail` fails every read; `scriptedReads` answers the next reads in order
    /// (none = the read fails) before the machine's own setting is read.
    bool readsFail = false;
    std::deque<std::optional<bool>> scriptedReads;
    bool writeFails = false;
    /// A write that reports success but changes nothing.
    bool writeIgnored = false;
    bool markerTestFails = false;
    bool createFails = false;
    bool removeFails = false;

    /// "read", "write 1", "write 0", "exists", "create", "remove".
    std::vector<std::string> calls;
    /// For each time leftover writes were ended: how many calls had come before.
    std::vector<std::size_t> leftoverSweeps;
    /// What ending leftover writes reports.
    std::size_t leftoverWrites = 0;

    bool readSleepDisabled() override;
    void setSleepDisabled(bool target) override;
    bool ownershipMarkerExists() override;
    void createOwnershipMarker() override;
    void removeOwnershipMarker() override;
    std::size_t endLeftoverWrites() override;

    int count(const std::string& call) const;
};

}  // namespace zavrino::testing
