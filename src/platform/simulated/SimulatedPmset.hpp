#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Paths.hpp"

namespace zavrino {

/// The simulated machine's pmset ("/usr/bin/pmset" below the platform root, the stand-in built in
/// tools/): where it records its calls and where a test or a person leaves the faults it should show.
/// The stand-in finds these files from its own location, never from its environment (which the daemon
/// replaces).
///
/// On disk, below the simulated machine (`Paths::simulatedMachine()`):
///   pmset/calls.log                   one line per call, refused calls too: the arguments joined with
///                                     single spaces
///   pmset/faults/exit-status          a number 0–255: exit with it at once, the setting unchanged
///   pmset/faults/stdout-bytes         a number: write that many bytes to standard output first
///   pmset/faults/stderr               text written to standard error next
///   pmset/faults/hang                 present: never end on its own (SIGTERM ends it)
///   pmset/faults/ignore-sigterm       present: ignore SIGTERM, set up before the call is recorded (with
///                                     hang: only SIGKILL ends it)
///   pmset/faults/leave-unchanged      present: exit 0 without changing the setting
///   pmset/faults/change-delay-ms      a number: exit 0 at once and change the setting that many
///                                     milliseconds later
///   pmset/faults/slow-ms              a number: take that many milliseconds, then change the setting
///                                     and exit 0
/// A call with arguments other than "-a" "disablesleep" "1"|"0" is refused before any other fault applies;
/// the faults then apply in the order listed, and the stand-in changes the setting (when no fault stops it)
/// only while the root domain exists.
class SimulatedPmset {
  public:
    struct Faults {
        std::optional<int> exitStatus = std::nullopt;
        std::optional<std::string> standardError = std::nullopt;
        std::optional<std::size_t> standardOutputBytes = std::nullopt;
        bool hang = false;
        bool ignoreSigterm = false;
        bool leaveUnchanged = false;
        std::optional<unsigned> changeDelayMilliseconds = std::nullopt;
        std::optional<unsigned> slowMilliseconds = std::nullopt;

        bool operator==(const Faults&) const = default;
    };

    /// A fault file that holds no number where one is expected.
    class MalformedFault : public std::runtime_error {
      public:
        using std::runtime_error::runtime_error;
    };

    explicit SimulatedPmset(platform::Paths paths);

    /// Where the stand-in is installed: "/usr/bin/pmset" as a machine path.
    std::filesystem::path executable() const;
    std::filesystem::path callLog() const;
    std::filesystem::path faultsFolder() const;

    /// The calls recorded so far, oldest first.
    std::vector<std::string> calls() const;
    void recordCall(const std::vector<std::string>& arguments) const;

    /// Throws `MalformedFault`.
    Faults readFaults() const;
    /// Replaces every fault file: a fault that is not set leaves no file.
    void writeFaults(const Faults& faults) const;

  private:
    platform::Paths paths_;
};

}  // namespace zavrino
