#include "platform/xpc/XpcPeerCheck.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "foundation/FileDescriptor.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/xpc/FileIdentity.hpp"
#include "platform/xpc/LibraryValidation.hpp"
#include "runtime/CancellationError.hpp"

namespace zavrino::platform {

namespace {

namespace fs = std::filesystem;

/// A number of the process's status ("Threads", …); none when it cannot be read.
std::optional<long> statusNumber(const fs::path& process, const std::string& field) {
    std::string status;
    try {
        status = readFile(process / "status", 65536);
    } catch (const FileError&) {
        return std::nullopt;
    }
    const std::size_t at = status.find("\n" + field + ":");
    if (at == std::string::npos)
        return std::nullopt;
    try {
        return std::stol(status.substr(at + field.size() + 2));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/// Whether a tracer is attached to any thread of the process; none when that cannot be told or the
/// caller gave up meanwhile.
std::optional<bool> traced(const fs::path& process, const std::stop_token& abandoned) {
    std::error_code error;
    bool any = false;
    std::size_t threads = 0;
    for (const auto& thread : fs::directory_iterator(process / "task", error)) {
        if (abandoned.stop_requested())
            return std::nullopt;
        std::string status;
        try {
            status = readFile(thread.path() / "status", 65536);
        } catch (const FileError& failure) {
            // A thread that ended meanwhile has nothing to say.
            if (failure.isNotFound())
                continue;
            return std::nullopt;
        }
        const std::size_t at = status.find("\nTracerPid:");
        if (at == std::string::npos)
            return std::nullopt;
        const std::size_t value = status.find_first_not_of(" \t", at + 11);
        any = any || value == std::string::npos || status[value] != '0';
        ++threads;
    }
    if (error || threads == 0)
        return std::nullopt;
    return any;
}

}  // namespace

XpcPeerCheck::XpcPeerCheck(CodeRequirement requirement, CodeSigning signing)
    : requirement_(std::move(requirement)), signing_(std::move(signing)) {}

XpcPeerCheck::Verdict XpcPeerCheck::check(const PinnedProcess& process, std::stop_token abandoned) const {
    const auto refused = [](std::string reason, bool remembered = false) {
        return Verdict{Outcome::refused, std::move(reason), remembered};
    };
    const Verdict gaveUp{Outcome::abandoned, {}, false};
    const fs::path proc = fs::path("/proc") / std::to_string(process.pid());

    const FileDescriptor program(::open((proc / "exe").c_str(), O_RDONLY | O_CLOEXEC));
    std::error_code error;
    const fs::path location = fs::read_symlink(proc / "exe", error);
    if (program.get() < 0 || error)
        return refused("its program cannot be opened");
    // The kernel marks a program that was removed or replaced since it started; its signature record is
    // the new file's, if any.
    if (location.string().ends_with(" (deleted)"))
        return refused("its program is no longer at " + location.string());
    // The program first, by what is known of its file: an unsigned or unknown one is refused before
    // anything proportional to the process or its program is read.
    try {
        signing_.check(program.get(), location, requirement_, abandoned);
    } catch (const CodeSigningError& failure) {
        return refused(location.string() + ": " + failure.what(), failure.remembered());
    } catch (const runtime::CancellationError&) {
        return gaveUp;
    }

    const auto threads = statusNumber(proc, "Threads");
    if (!threads)
        return refused("its threads cannot be counted");
    if (*threads > kMaximumThreads)
        return refused("it runs " + std::to_string(*threads) + " threads, more than are checked");
    const auto tracer = traced(proc, abandoned);
    if (abandoned.stop_requested())
        return gaveUp;
    if (!tracer)
        return refused("its threads cannot be read");
    if (*tracer)
        return refused("it is being traced");

    const auto identity = FileIdentity::ofDescriptor(program.get());
    if (!identity)
        return refused("its program cannot be examined");
    if (auto library = LibraryValidation::refusal(process.pid(), *identity))
        return refused(*library);

    // Only now is it certain that everything read above under the process ID was this process's.
    if (!process.alive())
        return refused("it ended while it was checked");
    return {Outcome::accepted, {}, false};
}

}  // namespace zavrino::platform
