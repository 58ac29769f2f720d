#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zavrino::platform {

/// Why another user than root could change the entry at `path` that `status` describes, none when only
/// root can: it is no link, root owns it and nobody else may write it. The reason names the path and
/// what is wrong: a link, its owner's user id, or its mode. A folder `onTheWay` to what is
/// checked may be shared when it has the sticky bit (/tmp): there others cannot rename or remove root's
/// entries.
std::optional<std::string> whyNotRootsAlone(const struct stat& status, const std::filesystem::path& path,
                                            bool onTheWay);

/// The same for `path` (which must exist) and every folder above it. Links are followed first, so what
/// is checked is what that path opens.
std::optional<std::string> whyNotRootsAlone(const std::filesystem::path& path, bool onTheWay = false);

/// The same for everything inside the folder `folder`, at any depth (the folder itself is not looked
/// at): the first entry another user than root could change, or that cannot be examined. A link inside
/// counts as such an entry, since what it leads to is not looked at.
std::optional<std::string> whyNotRootsAloneWithin(const std::filesystem::path& folder);

}  // namespace zavrino::platform
