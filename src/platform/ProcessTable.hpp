#pragma once

#include <cstddef>
#include <span>

namespace zavrino::platform {

/// The kernel's process table, asked the way the kernel's information call is asked: a management
/// information base names what is wanted; without a buffer the call reports the table's size in
/// bytes, with one it copies whole `ProcessRecord`s into it. Safe from any thread.
class ProcessTable {
  public:
    static constexpr int kCtlKern = 1;
    static constexpr int kKernProc = 14;
    static constexpr int kKernProcAll = 0;

    virtual ~ProcessTable() = default;

    /// With `buffer` null: sets `*length` to the size of the table now. Otherwise `*length` is the room
    /// in `buffer`: copies the table and sets `*length` to the bytes copied, or answers ENOMEM when the
    /// table no longer fits. Answers 0 or an errno value (EINVAL for a name it does not know).
    virtual int query(std::span<const int> name, void* buffer, std::size_t* length) const = 0;
};

}  // namespace zavrino::platform
