#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zavrino::testing {

/// A program that runs beside the test (an X server, the application), as a child process with extra
/// environment variables ("NAME=value", replacing this process's own of the same name). The child is always
/// reaped: `wait` or the destructor (which ends it with SIGTERM, then SIGKILL after two seconds).
class BackgroundProgram {
  public:
    /// Starts `arguments[0]` (an absolute path); `pid()` is not positive when it could not be started.
    /// `keepOpen` names one descriptor of this process that the child inherits (for -displayfd).
    /// Standard output and standard error go to `output` when given (replacing the file), else stay
    /// this process's; standard input is /dev/null.
    BackgroundProgram(std::vector<std::string> arguments, std::vector<std::string> environment = {},
                      std::optional<int> keepOpen = std::nullopt,
                      const std::optional<std::filesystem::path>& output = std::nullopt);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    pid_t pid() const { return pid_; }
    /// Waits at most `timeout` for the child to end; its wait status, or none when it still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    /// Sends `signal` (no effect once the child is reaped).
    void signal(int signal);

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

/// Where `program` is found in PATH, or none.
std::optional<std::filesystem::path> findProgram(const std::string& program);

/// A virtual X server (Xvfb) on a display number it picks itself, so tests in parallel each get their
/// own. `display()` is empty when Xvfb is missing or did not come up within ten seconds.
class XvfbServer {
  public:
    XvfbServer();
    const std::string& display() const { return display_; }

  private:
    std::string display_;
    std::optional<BackgroundProgram> server_;
};

}  // namespace zavrino::testing
