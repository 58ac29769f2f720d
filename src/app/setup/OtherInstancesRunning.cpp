/*
 * Scans a snapshot of the process table for records bearing the application's name and tells its
 * own process from the others. The snapshot is taken by asking for the size, allocating and then
 * reading, and is checked before a record is decoded. An answer is given only if the scan also met
 * the caller's own process; otherwise the function throws.
 */
#include "app/setup/OtherInstancesRunning.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include "app/setup/LidHelperConnectionError.hpp"
#include "foundation/Paths.hpp"
#include "foundation/PlatformError.hpp"
#include "platform/ProcessRecord.hpp"
#include "platform/SystemProcessTable.hpp"

namespace zavrino {

namespace {

using platform::ProcessRecord;
using platform::ProcessTable;

// Checked before allocating, so a wild size cannot lead to a huge buffer.
constexpr std::size_t kLargestTable = 16'777'216;
constexpr std::size_t kSlackRecords = 64;
constexpr int kAttempts = 3;
constexpr char kApplicationName[] = "Zavrino";

[[noreturn]] void throwPosix(int code) {
    throw platform::PlatformError(std::string(platform::kPOSIXErrorDomain), code,
                                  std::generic_category().message(code));
}

[[noreturn]] void throwUnavailable() {
    throw LidHelperConnectionError(LidHelperConnectionError::Kind::unavailable);
}

}  // namespace

bool otherInstancesRunning(const ProcessTable& table, pid_t ownPid) {
    const std::array<int, 4> name{ProcessTable::kCtlKern, ProcessTable::kKernProc, ProcessTable::kKernProcAll,
                                  0};
    std::vector<std::byte> buffer;
    std::size_t returned = 0;
    // The size is queried again on each attempt, since the table may have grown since the last
    // one.
    for (int attempt = 1;; ++attempt) {
        std::size_t size = 0;
        if (const int error = table.query(name, nullptr, &size); error != 0)
            throwPosix(error);
        if (size == 0 || size > kLargestTable)
            throwUnavailable();
        // Rounds down to whole records and then adds the slack: a size of 10 records gives room
        // for 74.
        buffer.assign((size / ProcessRecord::kSize + kSlackRecords) * ProcessRecord::kSize, std::byte{0});
        // Goes in as the capacity and comes back as the bytes written, so it must be set again
        // before each read.
        returned = buffer.size();
        const int error = table.query(name, buffer.data(), &returned);
        if (error == 0)
            break;
        if (error != ENOMEM)
            throwPosix(error);
        if (attempt == kAttempts)
            throwUnavailable();
    }
    // Guarantees that the loop below steps over whole records inside the buffer.
    if (returned < 1 || returned % ProcessRecord::kSize != 0 || returned > buffer.size())
        throwUnavailable();

    bool ownSeen = false;
    bool otherFound = false;
    // Every record is visited, whatever was found before it.
    for (std::size_t at = 0; at < returned; at += ProcessRecord::kSize) {
        // Decoding the name as UTF-8 first would change nothing: only the exact bytes of the name match.
        if (ProcessRecord::command(&buffer[at]) != kApplicationName)
            continue;
        if (ProcessRecord::processID(&buffer[at]) == ownPid)
            ownSeen = true;
        else
            otherFound = true;
    }
    // Missing its own entry, the scan cannot support a "no", so it throws instead of returning
    // false.
    if (!ownSeen)
        throwUnavailable();
    return otherFound;
}

bool otherInstancesRunning() {
    return otherInstancesRunning(platform::SystemProcessTable(platform::Paths::fromEnvironment().root()),
                                 ::getpid());
}

}  // namespace zavrino
