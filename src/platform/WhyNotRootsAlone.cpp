/*
 * Looks for the first file or folder that someone other than root could change and explains it in
 * words. The test of a single entry works on a given status; the two other functions feed it from
 * lstat, one walking upwards from a resolved path, the other walking down through a folder. An
 * entry that cannot be examined is a reason too, so none means every step passed.
 */
#include "platform/WhyNotRootsAlone.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace zavrino::platform {

namespace fs = std::filesystem;

std::optional<std::string> whyNotRootsAlone(const struct stat& status, const fs::path& path, bool onTheWay) {
    if (S_ISLNK(status.st_mode))
        return path.string() + " is a link, which is not followed";
    if (status.st_uid != 0)
        return path.string() + " is owned by user " + std::to_string(status.st_uid) + ", not root";
    // Mode 1777 passes for a folder on the way but is refused for the target itself.
    const bool sharedSticky = onTheWay && S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sharedSticky) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return path.string() + " is writable by others than root (mode " + mode + ")";
    }
    return std::nullopt;
}

std::optional<std::string> whyNotRootsAlone(const fs::path& path, bool onTheWay) {
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    if (error)
        return path.string() + " cannot be resolved: " + error.message();
    // For /usr/bin/x this checks /usr/bin/x, /usr/bin, /usr and /. Only the first step uses the
    // caller's onTheWay.
    for (fs::path step = real;; step = step.parent_path()) {
        struct stat status {};
        if (::lstat(step.c_str(), &status) != 0)
            return step.string() + " cannot be examined: " + std::strerror(errno);
        if (auto why = whyNotRootsAlone(status, step, onTheWay || step != real))
            return why;
        // The root is its own parent, so without this stop the loop would never end.
        if (step == step.root_path())
            return std::nullopt;
    }
}

std::optional<std::string> whyNotRootsAloneWithin(const fs::path& folder) {
    std::error_code error;
    // Links are neither followed nor entered: each is a reason of its own.
    fs::recursive_directory_iterator entry(folder, error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        struct stat status {};
        if (::lstat(entry->path().c_str(), &status) != 0)
            return entry->path().string() + " cannot be examined: " + std::strerror(errno);
        if (auto why = whyNotRootsAlone(status, entry->path(), false))
            return why;
    }
    // A failed step also ends the loop, and only the error tells that from a finished walk.
    if (error)
        return folder.string() + " cannot be examined throughout: " + error.message();
    return std::nullopt;
}

}  // namespace zavrino::platform
