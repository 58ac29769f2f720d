#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zavrino::platform {

/// Why another user than root could change what lies at `path`, none when only root can: `path` (which
/// must exist) and every folder above it are owned by root and writable by nobody else. A folder
/// writable by all but with the sticky bit (/tmp) passes when it lies above `path`: there others cannot
/// rename or remove root's entries. Links are followed first, so what is checked is what will be opened.
std::optional<std::string> whyNotRootsAlone(const std::filesystem::path& path);

}  // namespace zavrino::platform
