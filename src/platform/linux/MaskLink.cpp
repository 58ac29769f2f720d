/*
 * Captures the identity of a link to /dev/null and converts it to text and back. at() reads it
 * from disk, text() writes it as three decimal numbers, and parse() takes these off the front in
 * the same order with take(), so a stored identity can be compared with a fresh one.
 */
#include "platform/linux/MaskLink.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

namespace zavrino::platform {

namespace {

constexpr std::string_view kNull = "/dev/null";

/// The decimal number at the start of `text` and the space after it, which it then leaves behind; the
/// last number has nothing after it.
template <class Number>
bool take(std::string_view& text, Number& number, bool last = false) {
    // from_chars skips no leading spaces and reports a number too large for the type as an error.
    // From "12 7 5" it takes 12, and the steps below leave "7 5".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc())
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (last)
        return text.empty();
    if (text.empty() || text.front() != ' ')
        return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

std::optional<MaskLink> MaskLink::at(const std::filesystem::path& path) {
    struct stat status {};
    // lstat looks at the link itself; stat would follow it and never report a link.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
        return std::nullopt;
    // readlink cuts a long target silently and adds no terminator. With one byte more than the 9
    // of "/dev/null", a longer target yields length 10 and fails the comparison instead of passing
    // as its first 9 bytes.
    char target[kNull.size() + 1];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    if (length < 0 || std::string_view(target, static_cast<std::size_t>(length)) != kNull)
        return std::nullopt;
    constexpr std::int64_t kBillion = 1'000'000'000;
    return MaskLink{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                    static_cast<std::int64_t>(status.st_ctim.tv_sec) * kBillion + status.st_ctim.tv_nsec};
}

std::string MaskLink::text() const {
    return std::to_string(device) + " " + std::to_string(inode) + " " + std::to_string(changed);
}

std::optional<MaskLink> MaskLink::parse(std::string_view text) {
    MaskLink mask;
    if (take(text, mask.device) && take(text, mask.inode) && take(text, mask.changed, true))
        return mask;
    return std::nullopt;
}

}  // namespace zavrino::platform
