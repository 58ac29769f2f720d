#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace zavrino::testing {

/// What an unprivileged user learns of a non-dumpable process of their own. The test process runs as
/// root, which may look into every process; so `probe` runs in a child process that has become the
/// user "nobody", beside a process of that user running `program` on this Linux system (no platform
/// root in its environment). `program` must make itself non-dumpable and then write a byte to its
/// standard output (see child/NonDumpableChild.cpp); `probe` runs once that byte came, gets that
/// process's id and answers what it found wrong, empty for nothing.
class NonDumpableProbe {
  public:
    static constexpr uid_t kUser = 65534;

    /// A name for `program` that fits the kernel's command name whole and that no program of a test
    /// process running beside this one bears (it holds this process's id). Other test processes play
    /// the same user at the same time, and a non-dumpable process shows that user only its name.
    static std::string programName();

    /// What `probe` answered, or why it could not run.
    static std::string run(const std::filesystem::path& program,
                           const std::function<std::string(pid_t)>& probe);
};

}  // namespace zavrino::testing
