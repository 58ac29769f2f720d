#include "platform/WhyNotRootsAlone.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zavrino::platform {

namespace fs = std::filesystem;

std::optional<std::string> whyNotRootsAlone(const fs::path& path) {
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    if (error)
        return path.string() + " cannot be resolved: " + error.message();
    for (fs::path step = real;; step = step.parent_path()) {
        struct stat status {};
        if (::lstat(step.c_str(), &status) != 0)
            return step.string() + " cannot be examined: " + std::strerror(errno);
        if (status.st_uid != 0)
            return step.string() + " is owned by user " + std::to_string(status.st_uid) + ", not root";
        const bool sharedSticky = S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0 && step != real;
        if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sharedSticky)
            return step.string() + " is writable by others than root";
        if (step == step.root_path())
            return std::nullopt;
    }
}

}  // namespace zavrino::platform
