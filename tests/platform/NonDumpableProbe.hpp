#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace zavrino::testing {

/// What an unprivileged user learns of a non-dumpable process of their own. The test process runs as
/// root, which may look into every process; so `probe` runs in a child process that has become the
/// user "nobody", beside a process of that user running `program` (which must make itself non-dumpable,
/// see child/NonDumpableChild.cpp) on this Linux system (no platform root in its environment). `probe`
/// gets that process's id and answers what it found wrong, empty for nothing.
class NonDumpableProbe {
  public:
    static constexpr uid_t kUser = 65534;

    /// What `probe` answered, or why it could not run.
    static std::string run(const std::filesystem::path& program,
                           const std::function<std::string(pid_t)>& probe);
};

}  // namespace zavrino::testing
