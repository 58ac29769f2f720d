#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zavrino::platform {

/// One mask of a systemd unit as it lies on disk: a symbolic link to /dev/null named after the unit,
/// as systemd makes one. Which link it is (device and inode) and when it was made (its change time,
/// which nothing alters while the link stays as it is) tell it from any other: a mask removed and made
/// again under the same name is another one, even where the file system gives it the old inode.
struct MaskLink {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    /// The change time, in nanoseconds since the epoch.
    std::int64_t changed = 0;

    /// The mask at `path`; nothing where there is no link to /dev/null there (none, another kind of
    /// file, or a link that cannot be read).
    static std::optional<MaskLink> at(const std::filesystem::path& path);
    /// "<device> <inode> <changed>", which `parse` reads back.
    std::string text() const;
    /// Nothing for anything but what `text` writes.
    static std::optional<MaskLink> parse(std::string_view text);

    bool operator==(const MaskLink&) const = default;
};

}  // namespace zavrino::platform
