#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine/UsageStatisticsSnapshot.hpp"
#include "foundation/Paths.hpp"
#include "runtime/Error.hpp"

namespace zavrino {

/// The usage history on disk: one compact JSON document that only the statistics store reads and writes.
/// Reading is strict and never changes the file; writing replaces it atomically.
class UsageHistoryFile {
  public:
    /// Larger files are refused without being read.
    static constexpr std::size_t kMaxBytes = 5'000'000;

    /// A document that is not an acceptable history (malformed JSON, missing or mistyped values,
    /// an unknown outcome, a value out of range, a file too large or unreadable).
    class ReadError : public Error {
      public:
        using Error::Error;
    };

    /// Any failure of a write, whatever the step.
    class WriteError : public Error {
      public:
        using Error::Error;
    };

    /// "Statistics/history.json" in the application's data folder (`Paths::applicationData`).
    static std::filesystem::path defaultLocation(const platform::Paths& paths);
    /// Where builds before the XDG places kept the history on this system (`Paths::earlierApplicationData`);
    /// none on a simulated machine. The delegate takes such a file over before the store first reads.
    static std::optional<std::filesystem::path> earlierLocation(const platform::Paths& paths);

    explicit UsageHistoryFile(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }

    struct Reading {
        enum class Kind { noFile, accepted, unreadable };
        Kind kind = Kind::noFile;
        /// The accepted history; the empty history otherwise.
        UsageStatisticsSnapshot snapshot;
        /// Why the file was refused, for the log.
        std::string reason;
    };

    /// Reads and checks the file; never throws and never touches the file.
    Reading read() const;

    /// Writes `snapshot`: the folder (created with its parents) gets mode 0700, the file is replaced
    /// atomically and gets mode 0600. On failure the previous file stays as it was.
    void write(const UsageStatisticsSnapshot& snapshot) const;

    /// Removes the file; nothing happens when there is none. Throws `WriteError` when it stays.
    void remove() const;

    static UsageStatisticsSnapshot decode(std::string_view text);
    /// Fails with `WriteError` for a value JSON cannot carry (a number that is not finite).
    static std::string encode(const UsageStatisticsSnapshot& snapshot);

  private:
    std::filesystem::path path_;
};

}  // namespace zavrino
