/*
 * Fills an identity from a stat result, the caller's own or one fstat gives, and compares two
 * identities field by field.
 */
#include "platform/xpc/FileIdentity.hpp"

namespace zavrino::platform {

namespace {

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

std::optional<FileIdentity> FileIdentity::ofDescriptor(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return std::nullopt;
    return of(status);
}

// Equal only if all five fields match: times one nanosecond apart already make two states.
bool FileIdentity::operator==(const FileIdentity& other) const {
    return sameFile(other) && size == other.size && sameTime(modified, other.modified) &&
           sameTime(changed, other.changed);
}

}  // namespace zavrino::platform
