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

namespace zavrino::platform {

namespace {

namespace fs = std::filesystem;

/// Whether a tracer is attached to any thread of the process; none when that cannot be told.
std::optional<bool> traced(const fs::path& process) {
    std::error_code error;
    bool any = false;
    std::size_t threads = 0;
    for (const auto& thread : fs::directory_iterator(process / "task", error)) {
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

XpcPeerCheck::Verdict XpcPeerCheck::check(const PinnedProcess& process, bool mayDigest) const {
    const auto refused = [](std::string reason) { return Verdict{Outcome::refused, std::move(reason)}; };
    const fs::path proc = fs::path("/proc") / std::to_string(process.pid());

    const auto tracer = traced(proc);
    if (!tracer)
        return refused("its threads cannot be read");
    if (*tracer)
        return refused("it is being traced");

    const FileDescriptor program(::open((proc / "exe").c_str(), O_RDONLY | O_CLOEXEC));
    std::error_code error;
    const fs::path location = fs::read_symlink(proc / "exe", error);
    if (program.get() < 0 || error)
        return refused("its program cannot be opened");
    // The kernel marks a program that was removed or replaced since it started; its signature record is
    // the new file's, if any.
    if (location.string().ends_with(" (deleted)"))
        return refused("its program is no longer at " + location.string());
    if (!mayDigest && signing_.mustDigest(program.get()))
        return {Outcome::mustDigest, {}};
    try {
        signing_.check(program.get(), location, requirement_);
    } catch (const CodeSigningError& failure) {
        return refused(location.string() + ": " + failure.what());
    }
    const auto identity = FileIdentity::ofDescriptor(program.get());
    if (!identity)
        return refused("its program cannot be examined");
    if (auto library = LibraryValidation::refusal(process.pid(), *identity))
        return refused(*library);

    // Only now is it certain that everything read above under the process ID was this process's.
    if (!process.alive())
        return refused("it ended while it was checked");
    return {Outcome::accepted, {}};
}

}  // namespace zavrino::platform
