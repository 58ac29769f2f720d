#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "foundation/Logger.hpp"

namespace zavrino::platform {

/// A file that an earlier build kept at another place than this build keeps it.
///
/// Taking it over moves it to its new place, once: its bytes are written to a temporary file beside the
/// new place, with mode 0600 and synced, then renamed there without replacing anything, and only then is
/// the earlier file removed. Missing folders of the new place are created with mode 0700. A crash or a
/// failure at any step leaves the earlier file where it was and the new place as it was, so the next
/// start takes it over then.
///
/// A file already at the new place is newer and is never written over: the earlier file is then renamed
/// beside itself ("<name>.superseded") and kept for the person, so that it is never taken over later,
/// when the newer file may have been removed on purpose. Only a file of the user's that holds nothing but
/// what the application writes for itself at any start (`OnlyBookkeeping`) is no newer: a start that had
/// to leave the earlier file alone writes such a file, and the earlier file takes its place at the first
/// start that can take it (that start writes its own keys again). Where the new place names the earlier
/// file itself (a folder of it linked to the earlier one), the file is already in use there and stays.
///
/// Only the user's own regular file is taken over. A link, another user's file, anything but a regular
/// file, a file over the size limit, or one that cannot be read or moved is left where it is, and the
/// reason is logged at error level.
class EarlierFile {
  public:
    enum class Outcome {
        /// There is no earlier file.
        absent,
        /// Moved to its new place.
        taken,
        /// The new place had a file already; the earlier file was set aside.
        superseded,
        /// Left where it is; logged.
        leftAlone,
        /// The new place is the earlier file itself: nothing to do.
        inUse,
    };

    /// Whether the text of a file at the new place holds only what the application writes for itself.
    using OnlyBookkeeping = std::function<bool(std::string_view text)>;

    /// The earlier file at `path`; a larger file than `maxBytes` is not the application's. Without
    /// `onlyBookkeeping`, any file at the new place is newer.
    EarlierFile(std::filesystem::path path, std::size_t maxBytes, OnlyBookkeeping onlyBookkeeping = {})
        : path_(std::move(path)), maxBytes_(maxBytes), onlyBookkeeping_(std::move(onlyBookkeeping)) {}

    const std::filesystem::path& path() const { return path_; }

    /// Takes the file over at `destination`, logging what it did to `logger`. Never throws for file trouble.
    Outcome takeOver(const std::filesystem::path& destination, const Logger& logger) const;

  private:
    /// Whether the entry `existing` describes at `destination` is a file of the user's that holds only
    /// bookkeeping.
    bool holdsOnlyBookkeeping(const std::filesystem::path& destination, const struct stat& existing) const;
    Outcome setAside(const std::filesystem::path& destination, const Logger& logger) const;
    Outcome leaveAlone(std::string_view reason, const Logger& logger) const;

    std::filesystem::path path_;
    std::size_t maxBytes_;
    OnlyBookkeeping onlyBookkeeping_;
};

}  // namespace zavrino::platform
