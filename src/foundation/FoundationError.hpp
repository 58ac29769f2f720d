#pragma once

#include <filesystem>
#include <string>

#include "runtime/Error.hpp"

namespace zavrino::platform {

/// The file and property-list errors of the platform's foundation layer, with their numeric codes and
/// their English descriptions, so callers can tell "no such file" from a real failure.
class FoundationError : public Error {
  public:
    enum class Code {
        fileReadUnknown = 256,
        fileReadNoPermission = 257,
        fileReadNoSuchFile = 260,
        propertyListReadCorrupt = 3840,
    };

    /// A file error about `path` (its last component appears in the description).
    FoundationError(Code code, const std::filesystem::path& path);
    /// An error about data rather than a file.
    explicit FoundationError(Code code);

    Code code() const { return code_; }

  private:
    Code code_;
};

/// Reads a whole file the way the foundation layer reads data from a file: a missing file is
/// `fileReadNoSuchFile`, a refused one `fileReadNoPermission`, anything else `fileReadUnknown`.
std::string readContentsOfFile(const std::filesystem::path& path);

}  // namespace zavrino::platform
