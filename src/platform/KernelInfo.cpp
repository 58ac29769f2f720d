/*
 * Reads two facts from the kernel's text files under /proc: when the machine booted and when a
 * process started. Each reader loads its file through readProcFile and passes the text to a parser
 * that touches no file, so the parsers can be used on any text. Failure to read and failure to
 * parse end the same way, as 0 for the boot time and as none for the start time.
 */
#include "platform/KernelInfo.hpp"

#include <charconv>
#include <string>

#include "foundation/FileSystem.hpp"

namespace zavrino::platform {

namespace {

// Accepts the text only if the number fills it completely: "12x", " 12", an empty text and a value
// too large for T all give none.
template <class T>
std::optional<T> parseNumber(std::string_view text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::string> readProcFile(const std::string& path) {
    try {
        // Kernel files report a size of 0; the limit only guards against a surprise.
        return readFile(path, 1 << 20);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

}  // namespace

std::int64_t parseBootTime(std::string_view procStat) {
    while (!procStat.empty()) {
        auto newline = procStat.find('\n');
        std::string_view line = procStat.substr(0, newline);
        procStat = newline == std::string_view::npos ? std::string_view() : procStat.substr(newline + 1);
        constexpr std::string_view prefix = "btime ";
        // substr clamps at the end of the line, so a line shorter than the prefix simply compares
        // unequal.
        if (line.substr(0, prefix.size()) != prefix)
            continue;
        line.remove_prefix(prefix.size());
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto value = parseNumber<std::int64_t>(line);
        return value && *value > 0 ? *value : 0;
    }
    return 0;
}

std::int64_t bootTime() {
    auto text = readProcFile("/proc/stat");
    return text ? parseBootTime(*text) : 0;
}

std::optional<std::uint64_t> parseProcessStartTime(std::string_view procPidStat) {
    // The command name in parentheses may itself hold spaces and parentheses; the fields after it
    // start behind the last closing parenthesis: state is the first of them, start time the 20th.
    auto close = procPidStat.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = procPidStat.substr(close + 1);
    std::string_view fields[20];
    std::size_t count = 0;
    while (count < 20) {
        auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos)
            break;
        rest.remove_prefix(begin);
        // Stopping at the newline too keeps it out of the last field. If a short text ends in a
        // newline, the remaining fields become empty, and parseNumber rejects the empty start
        // time.
        auto end = rest.find_first_of(" \n");
        fields[count++] = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (count < 20)
        return std::nullopt;
    // A zombie still has a stat line with a valid start time, so the state has to be checked
    // before that time is returned.
    if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x")
        return std::nullopt;
    return parseNumber<std::uint64_t>(fields[19]);
}

std::optional<std::uint64_t> processStartTime(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    auto text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    return text ? parseProcessStartTime(*text) : std::nullopt;
}

}  // namespace zavrino::platform
