/*
 * Gives file reading errors a small set of codes with fixed English texts. readContentsOfFile
 * calls readFile and translates its FileError by errno; the constructors pass the code and the
 * file name to describe for the message.
 */
#include "foundation/FoundationError.hpp"

#include <cerrno>

#include "foundation/FileSystem.hpp"

namespace zavrino::platform {

namespace {

std::string describe(FoundationError::Code code, const std::string& name) {
    using Code = FoundationError::Code;
    std::string quoted = "“" + name + "”";
    switch (code) {
        case Code::fileReadNoSuchFile:
            return "The file " + quoted + " couldn’t be opened because there is no such file.";
        case Code::fileReadNoPermission:
            return "The file " + quoted + " couldn’t be opened because you don’t have permission to view it.";
        case Code::propertyListReadCorrupt:
            return "The data couldn’t be read because it isn’t in the correct format.";
        case Code::fileReadUnknown:
            // Leaves the switch for the general sentence below, which drops the quoted name when
            // there is none, as with the constructor that takes only a code.
            break;
    }
    return name.empty() ? "The file couldn’t be opened." : "The file " + quoted + " couldn’t be opened.";
}

}  // namespace

FoundationError::FoundationError(Code code, const std::filesystem::path& path)
    : Error(describe(code, path.filename().string())), code_(code) {}

FoundationError::FoundationError(Code code) : Error(describe(code, {})), code_(code) {}

std::string readContentsOfFile(const std::filesystem::path& path) {
    try {
        return readFile(path);
    } catch (const FileError& error) {
        // Covers ENOTDIR as well as ENOENT. A folder at `path` is refused with EISDIR and so ends
        // as fileReadUnknown.
        if (error.isNotFound())
            throw FoundationError(FoundationError::Code::fileReadNoSuchFile, path);
        if (error.code() == EACCES || error.code() == EPERM)
            throw FoundationError(FoundationError::Code::fileReadNoPermission, path);
        throw FoundationError(FoundationError::Code::fileReadUnknown, path);
    }
}

}  // namespace zavrino::platform
