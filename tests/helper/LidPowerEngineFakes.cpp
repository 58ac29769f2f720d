/*
 * Implements the in-memory machine: each operation except the sweep of leftover writes first
 * records its call, then applies a planned fault or changes the state. A failed call therefore
 * still appears in the list, and tests can count attempts as well as successes.
 */
#include "LidPowerEngineFakes.hpp"

#include <algorithm>
#include <utility>

#include "common/SleepSettingReadError.hpp"
#include "runtime/Error.hpp"

namespace zavrino::testing {

bool RecordingLidPowerSystem::readSleepDisabled() {
    calls.push_back("read");
    if (!scriptedReads.empty()) {
        const std::optional<bool> answer = scriptedReads.front();
        // Taken off before a possible throw, so a scripted failure is used up by one read.
        scriptedReads.pop_front();
        if (!answer)
            throw SleepSettingReadError(SleepSettingReadError::Kind::propertyUnavailable);
        return *answer;
    }
    if (readsFail)
        throw SleepSettingReadError(SleepSettingReadError::Kind::rootDomainUnavailable);
    return sleepDisabled;
}

void RecordingLidPowerSystem::setSleepDisabled(bool target) {
    calls.push_back(target ? "write 1" : "write 0");
    if (writeFails)
        throw Error("commandFailed");
    // When ignored, the write returns normally and only a later read can reveal it.
    if (!writeIgnored)
        sleepDisabled = target;
}

bool RecordingLidPowerSystem::ownershipMarkerExists() {
    calls.push_back("exists");
    if (markerTestFails)
        throw Error("marker test failed");
    return marker;
}

void RecordingLidPowerSystem::createOwnershipMarker() {
    calls.push_back("create");
    if (createFails)
        throw Error("marker creation failed");
    marker = true;
}

void RecordingLidPowerSystem::removeOwnershipMarker() {
    calls.push_back("remove");
    if (removeFails)
        throw Error("marker removal failed");
    marker = false;
}

std::size_t RecordingLidPowerSystem::endLeftoverWrites() {
    leftoverSweeps.push_back(calls.size());
    // Reports the number once; a second sweep finds 0.
    return std::exchange(leftoverWrites, 0);
}

int RecordingLidPowerSystem::count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

}  // namespace zavrino::testing
