/*
 * Models a systemd system call filter. Groups are read from the listing systemd-analyze prints,
 * filter lines are applied one by one to a set of call numbers, and the result is either asked
 * about a single call or turned into a BPF program by libseccomp. The lines share the set and the
 * choice of whether it lists what is allowed or what is refused, so their order matters. Until a
 * line makes that choice, nothing is filtered.
 */
#include "SystemCallFilter.hpp"

#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "ChildProgram.hpp"
#include "foundation/FileDescriptor.hpp"

namespace zavrino::testing {

namespace {

/// Deeper than any of systemd's groups nest: deeper still is a loop among them.
constexpr int kDeepestGroup = 16;

// The result is a view into `text` and must not outlive it. For "\tread " the first kept index is
// 1 and the last 4, so 4 characters remain.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

}  // namespace

SystemCallGroups systemCallGroupsIn(std::string_view listing) {
    SystemCallGroups groups;
    std::vector<std::string>* group = nullptr;
    for (const std::string& line : linesOf(std::string(listing))) {
        const std::string_view text = std::string_view(line).substr(0, line.find('#'));
        const std::string_view name = trimmed(text);
        if (name.empty())
            continue;
        // A group's name starts in the first column and its members are indented; an unindented
        // line of another kind is passed over and leaves the current group open.
        if (text.starts_with('@'))
            group = &groups[std::string(name)];
        else if (group != nullptr && (text.starts_with(' ') || text.starts_with('\t')))
            group->emplace_back(name);
    }
    return groups;
}

SystemCallGroups installedSystemCallGroups() {
    const ProgramOutcome outcome = runProgram(ZAVRINO_SYSTEMD_ANALYZE, {"syscall-filter", "--no-pager"});
    SystemCallGroups groups = systemCallGroupsIn(outcome.output);
    // `apply` passes over a group it does not know, so without this check a listing that lacks
    // @default would quietly leave an allow-list too short.
    if (outcome.status != 0 || !groups.contains("@default"))
        throw std::runtime_error("systemd-analyze lists no groups of system calls (status " +
                                 std::to_string(outcome.status) + "):\n" + outcome.output);
    return groups;
}

void SystemCallFilter::add(std::string_view line) {
    line = trimmed(line);
    if (line.empty()) {
        allowList_.reset();
        listed_.clear();
        return;
    }
    const bool inverted = line.starts_with('~');
    if (inverted)
        line.remove_prefix(1);
    // The first line after a reset fixes the kind for those that follow. "read write" then
    // "~write" is an allow-list holding read and @default, less write; "~read write" then "write"
    // is a deny-list holding read alone.
    if (!allowList_) {
        allowList_ = !inverted;
        if (*allowList_)
            apply("@default", true, 0);
    }
    std::istringstream words{std::string(line)};
    for (std::string word; words >> word;) {
        if (word.find(':') != std::string::npos)
            throw std::invalid_argument("a call with an error number of its own is not modelled: " + word);
        // Listed where the line and the filter agree: let through by an allow-list, refused by a deny-list.
        apply(word, inverted != *allowList_, 0);
    }
}

void SystemCallFilter::apply(std::string_view name, bool listed, int depth) {
    if (name.starts_with('@')) {
        const auto group = groups_.find(name);
        if (group == groups_.end())
            return;
        // A name from a filter line is at depth 0, so nested groups are expanded at depths 0 to 15
        // and one at 16 throws.
        if (depth == kDeepestGroup)
            throw std::invalid_argument("the groups of system calls nest in a loop at " + std::string(name));
        for (const std::string& member : group->second)
            apply(member, listed, depth + 1);
        return;
    }
    // Another architecture's call has a negative stand-in number here; libseccomp skips its rule.
    const int number = ::seccomp_syscall_resolve_name(std::string(name).c_str());
    if (number == __NR_SCMP_ERROR)
        return;
    if (listed)
        listed_.insert(number);
    else
        listed_.erase(number);
}

bool SystemCallFilter::allows(std::string_view call) const {
    const int number = ::seccomp_syscall_resolve_name(std::string(call).c_str());
    // Negative both for an unknown name and for a call that only another architecture has.
    if (number < 0)
        throw std::invalid_argument("this architecture has no system call " + std::string(call));
    return !allowList_ || listed_.contains(number) == *allowList_;
}

std::vector<sock_filter> SystemCallFilter::program() const {
    if (!allowList_)
        return {};
    const std::uint32_t refused = errorNumber_ ? SCMP_ACT_ERRNO(*errorNumber_) : SCMP_ACT_KILL_PROCESS;
    const std::uint32_t unlisted = *allowList_ ? refused : SCMP_ACT_ALLOW;
    const std::uint32_t listed = *allowList_ ? SCMP_ACT_ALLOW : refused;
    const std::unique_ptr<void, decltype(&::seccomp_release)> context(::seccomp_init(unlisted),
                                                                      &::seccomp_release);
    if (!context)
        throw std::runtime_error("seccomp_init failed");
    for (const int number : listed_) {
        // EDOM: a call of another architecture, as systemd skips it.
        const int added = ::seccomp_rule_add_exact(context.get(), listed, number, 0);
        if (added != 0 && added != -EDOM)
            fail("cannot filter system call " + std::to_string(number), -added);
    }
    // libseccomp exports to a file descriptor, so the program passes through an anonymous file in
    // memory.
    const platform::FileDescriptor exported(::memfd_create("system-call-filter", MFD_CLOEXEC));
    if (exported.get() < 0)
        fail("memfd_create", errno);
    if (const int error = ::seccomp_export_bpf(context.get(), exported.get()); error != 0)
        fail("seccomp_export_bpf", -error);
    const off_t size = ::lseek(exported.get(), 0, SEEK_END);
    if (size < 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0)
        throw std::runtime_error("libseccomp exported no whole program");
    std::vector<sock_filter> program(static_cast<std::size_t>(size) / sizeof(sock_filter));
    auto* bytes = reinterpret_cast<char*>(program.data());
    // One read may return less than asked, so the next goes on from `done`. A read of 0 bytes
    // before `size` is reached sets no errno and is reported as EIO.
    for (off_t done = 0; done < size;) {
        const ssize_t count =
            ::pread(exported.get(), bytes + done, static_cast<std::size_t>(size - done), done);
        if (count <= 0)
            fail("reading the exported filter", count < 0 ? errno : EIO);
        done += count;
    }
    return program;
}

}  // namespace zavrino::testing
