#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zavrino::testing {

/// What a program run to its end left behind.
struct ProgramOutcome {
    /// The exit status, or 128 plus the signal that ended it.
    int status = -1;
    /// Standard output and standard error together.
    std::string output;
};

/// Runs `program` with `arguments` to its end, with the caller's environment plus `environment`
/// ("NAME=value" entries that replace the caller's). Standard input is /dev/null. Throws
/// std::runtime_error when the program cannot be started or watched.
ProgramOutcome runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment = {});

/// The lines of a program's output, without their line ends.
std::vector<std::string> linesOf(const std::string& output);

/// The texts as the null-terminated array of pointers that exec takes; valid while `texts` is unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts);

/// The caller's environment with `overrides` ("NAME=value") put in place of entries of the same name.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides);

}  // namespace zavrino::testing
