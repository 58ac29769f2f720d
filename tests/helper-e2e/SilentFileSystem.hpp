#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zavrino::testing {

/// A FUSE file system of the test's own, served over /dev/fuse by a process of its own, that holds one
/// empty file, "file", asks for the write-back cache, and never answers a write: the last close of that
/// file once something has been written to it waits for ever (uninterruptibly), until this object goes.
///
/// It is mounted, as root, at `mountPoint` in a mount namespace of its own, in the name of `user`, who
/// runs `program` with `arguments` there, inside that namespace. Both are killed when this goes away.
/// Takes root and /dev/fuse.
class SilentFileSystem {
  public:
    /// Throws std::runtime_error when it cannot be mounted or the program cannot be started.
    SilentFileSystem(const std::filesystem::path& mountPoint, uid_t user,
                     const std::filesystem::path& program, const std::vector<std::string>& arguments);
    ~SilentFileSystem();
    SilentFileSystem(const SilentFileSystem&) = delete;
    SilentFileSystem& operator=(const SilentFileSystem&) = delete;

    /// Whether it still serves (it ends once the program has).
    bool running();
    /// Whether a write has come that it leaves unanswered.
    bool writeHeld();

  private:
    void end();

    pid_t server_ = -1;
    int reports_ = -1;
    bool writeHeld_ = false;
};

}  // namespace zavrino::testing
