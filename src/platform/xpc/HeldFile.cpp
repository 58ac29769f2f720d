#include "platform/xpc/HeldFile.hpp"

#include <fcntl.h>

#include <iterator>
#include <string>
#include <utility>

namespace zavrino::platform {

namespace fs = std::filesystem;

HeldFile::HeldFile(FileDescriptor held, const struct stat& status)
    : held_(std::move(held)), status_(status) {}

std::optional<HeldFile> HeldFile::at(const fs::path& path) {
    if (!path.is_absolute() || !path.has_filename())
        return std::nullopt;
    FileDescriptor held(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const fs::path names = path.relative_path();
    for (auto name = names.begin(); held.get() >= 0 && name != names.end(); ++name) {
        if (name->empty() || *name == "." || *name == "..")
            return std::nullopt;
        const int folderOnly = std::next(name) == names.end() ? 0 : O_DIRECTORY;
        held =
            FileDescriptor(::openat(held.get(), name->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | folderOnly));
    }
    struct stat status {};
    if (held.get() < 0 || ::fstat(held.get(), &status) != 0)
        return std::nullopt;
    return HeldFile(std::move(held), status);
}

FileDescriptor HeldFile::openForReading() const {
    if (!S_ISREG(status_.st_mode))
        return FileDescriptor();
    // The descriptor's own entry under /proc is the file it holds, whatever now lies at its path. A
    // lease its owner holds on it fails the open rather than holding it up.
    const std::string self = "/proc/self/fd/" + std::to_string(held_.get());
    return FileDescriptor(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

}  // namespace zavrino::platform
