/*
 * Keeps one small file and translates file errors for its callers. read() turns a FileError into
 * no value, write() rethrows it as a ServiceManagementError, and remove() hands its failure to the
 * completion instead of throwing.
 */
#include "platform/linux/ServiceFile.hpp"

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "foundation/FileSystem.hpp"
#include "platform/ServiceManagementError.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

std::optional<std::string> ServiceFile::read() const {
    try {
        return readFile(path_, kMaximumBytes);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

void ServiceFile::write(std::string_view text, mode_t mode) const {
    try {
        // The mode given by the caller applies to the file alone. A folder that cannot be made is
        // reported like a failed write.
        createDirectories(path_.parent_path(), 0700);
        atomicWrite(path_, text, mode);
    } catch (const FileError& failure) {
        throw ServiceManagementError(ServiceManagementError::internalFailure, failure.description());
    }
}

void ServiceFile::remove(AppService::UnregisterCompletion completion) const {
    // Stays null on success. The detached thread takes its own copy and uses nothing of this
    // object, which may be gone by then.
    std::exception_ptr outcome;
    std::error_code error;
    // fs::remove returns false for a missing file as well as for a failure, so the error code has
    // to tell them apart.
    if (!fs::remove(path_, error) && error && error != std::errc::no_such_file_or_directory)
        outcome = std::make_exception_ptr(
            ServiceManagementError(ServiceManagementError::internalFailure,
                                   FileError("remove", path_, error.value()).description()));
    // The service manager's completion never comes inside the call that asked for it.
    std::thread([completion = std::move(completion), outcome] { completion(outcome); }).detach();
}

}  // namespace zavrino::platform
