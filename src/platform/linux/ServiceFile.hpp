#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/AppService.hpp"

namespace zavrino::platform {

/// A file in the person's own folders that stands for one registration: written to register, removed to
/// unregister. Folders it makes are the person's alone (0700). Main thread; the file is small.
class ServiceFile {
  public:
    static constexpr std::size_t kMaximumBytes = 64 * 1024;

    explicit ServiceFile(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

    /// What the file holds; none when there is none, or it cannot be read as a file of at most
    /// `kMaximumBytes`.
    std::optional<std::string> read() const;
    /// Replaces the file atomically. Throws `ServiceManagementError` (`internalFailure`, described by
    /// what failed).
    void write(std::string_view text, mode_t mode) const;
    /// Removes the file (no file is no failure) and reports on a thread of its own, never inside this
    /// call: with no error, or a `ServiceManagementError` as `write` throws.
    void remove(AppService::UnregisterCompletion completion) const;

  private:
    std::filesystem::path path_;
};

}  // namespace zavrino::platform
