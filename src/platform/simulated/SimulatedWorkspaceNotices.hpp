#pragma once

#include <cstddef>
#include <filesystem>

#include "foundation/Paths.hpp"
#include "platform/WorkspaceNotices.hpp"

namespace zavrino::platform {

/// The workspace notices of the simulated machine. A notice is one line appended to a file below the
/// simulated machine (`Paths::simulatedMachine()`), so the control tool, a test or a person can send
/// it to every running program of the machine:
///
///   workspace-notices        one notice per line, by its case name ("willSleep", "didWake",
///                            "willPowerOff"); unknown lines are skipped
///   workspace-notices.lock   serialises the writers
///
/// Each line is appended with one write(2). An observer starts at the end of the file (earlier notices
/// are not replayed), learns of new lines through inotify on the machine folder and reads them through
/// a descriptor it keeps open. Once the file has grown to `rotationBytes`, the next writer replaces it
/// with a file that holds only its own line; an observer first reads the rest of the replaced file
/// through its descriptor, then the new file from its start, so no notice is lost or repeated (an
/// observer that fell a whole file behind would miss that file's notices: thousands of them).
/// Observing and posting create the machine folder (0755) and the file (0644) when missing.
class SimulatedWorkspaceNotices final : public WorkspaceNotices {
  public:
    static constexpr std::size_t kDefaultRotationBytes = 64 * 1024;

    explicit SimulatedWorkspaceNotices(std::filesystem::path machine,
                                       std::size_t rotationBytes = kDefaultRotationBytes);
    explicit SimulatedWorkspaceNotices(const Paths& paths);

    /// "<machine>/workspace-notices"
    std::filesystem::path file() const;

    std::unique_ptr<NoticeSubscription> observe(Handler onNotice) override;

    /// Sends `notice` to every observer of this machine, in this process or another. Thread-safe.
    /// Throws `FileError`.
    void post(WorkspaceNotice notice) const;

  private:
    std::filesystem::path machine_;
    std::size_t rotationBytes_;
};

}  // namespace zavrino::platform
