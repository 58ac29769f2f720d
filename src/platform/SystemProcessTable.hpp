#pragma once

#include <filesystem>
#include <optional>

#include "platform/MachineOfProcess.hpp"
#include "platform/ProcessTable.hpp"

namespace zavrino::platform {

/// The process table made from /proc: one `ProcessRecord` per process on the same machine (see
/// `MachineOfProcess`), of every user, with its command name from /proc/<pid>/comm. Knows the name
/// {kCtlKern, kKernProc, kKernProcAll, 0} only. Each query reads the table afresh, so it can grow
/// between a size query and a read, as the kernel's can.
class SystemProcessTable final : public ProcessTable {
  public:
    /// `machineRoot`: the platform root of this process (Paths::root()), none on this Linux system.
    explicit SystemProcessTable(std::optional<std::filesystem::path> machineRoot,
                                std::filesystem::path procRoot = "/proc");

    int query(std::span<const int> name, void* buffer, std::size_t* length) const override;

  private:
    MachineOfProcess machine_;
    std::filesystem::path procRoot_;
};

}  // namespace zavrino::platform
