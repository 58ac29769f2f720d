/*
 * Answers a sysctl-style query for the process list from the numbered folders of a proc tree. A
 * query checks its arguments, gathers the pid and command of each process on the same machine,
 * then either reports the bytes needed or writes the records back to back. No list is kept between
 * queries, so the size a caller learned may be outdated by its next call.
 */
#include "platform/SystemProcessTable.hpp"

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "foundation/FileSystem.hpp"
#include "platform/ProcessRecord.hpp"

namespace zavrino::platform {

namespace {

struct Entry {
    pid_t pid;
    std::string command;
};

// The whole name must be a positive decimal number: "123" gives 123, while "self", "12a" and "0"
// give none and their folders are skipped.
std::optional<pid_t> processID(const std::string& name) {
    pid_t pid = 0;
    const auto* end = name.data() + name.size();
    const auto [stop, error] = std::from_chars(name.data(), end, pid);
    if (error != std::errc() || stop != end || pid <= 0)
        return std::nullopt;
    return pid;
}

}  // namespace

SystemProcessTable::SystemProcessTable(std::optional<std::filesystem::path> machineRoot,
                                       std::filesystem::path procRoot)
    : machine_(std::move(machineRoot)), procRoot_(std::move(procRoot)) {}

int SystemProcessTable::query(std::span<const int> name, void* buffer, std::size_t* length) const {
    if (length == nullptr || name.size() != 4 || name[0] != kCtlKern || name[1] != kKernProc ||
        name[2] != kKernProcAll || name[3] != 0)
        return EINVAL;
    std::vector<Entry> entries;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator(procRoot_, error)) {
        const auto pid = processID(process.path().filename().string());
        if (!pid || !machine_.runsOnMachine(process.path()))
            continue;
        std::string command;
        try {
            command = readFile(process.path() / "comm", 64);
        } catch (const FileError&) {
            continue;  // ended meanwhile
        }
        if (!command.empty() && command.back() == '\n')
            command.pop_back();
        entries.push_back(Entry{*pid, std::move(command)});
    }
    // Holds a failure to open the folder, in which case the loop ran no pass.
    if (error)
        return error.value();
    const std::size_t size = entries.size() * ProcessRecord::kSize;
    if (buffer == nullptr) {
        *length = size;
        return 0;
    }
    // Tested before the first write, so a buffer that is too small stays untouched, as does
    // *length.
    if (size > *length)
        return ENOMEM;
    auto* records = static_cast<std::byte*>(buffer);
    for (std::size_t i = 0; i < entries.size(); ++i)
        ProcessRecord::write(records + i * ProcessRecord::kSize, entries[i].pid, entries[i].command);
    *length = size;
    return 0;
}

}  // namespace zavrino::platform
