#include "platform/xpc/RootServiceCheck.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "foundation/FileDescriptor.hpp"
#include "platform/CodeSigningStatus.hpp"
#include "platform/WhyNotRootsAlone.hpp"
#include "platform/xpc/MachineStaticCodeChecking.hpp"
#include "platform/xpc/XpcConnection.hpp"
#include "platform/xpc/XpcSocket.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

XpcError notRoots() {
    return XpcError(XpcError::Kind::requirementFailed, CodeSigningStatus::requirementFailed);
}

XpcError unidentified() {
    return XpcError(XpcError::Kind::connectionInvalid, CodeSigningStatus::noSuchCode);
}

}  // namespace

RootServiceCheck::RootServiceCheck(CodeRequirement requirement, CodeSigning signing,
                                   ServiceProgramLocator program)
    : requirement_(std::move(requirement)), signing_(std::move(signing)), program_(std::move(program)) {}

fs::path RootServiceCheck::resolved(const fs::path& socket) {
    std::error_code error;
    const fs::path folder = fs::canonical(socket.parent_path(), error);
    return error ? socket : folder / socket.filename();
}

void RootServiceCheck::check(int connected, const fs::path& socket) const {
    const auto peer = xpc::peerOf(connected);
    if (!peer)
        throw unidentified();
    // The credentials are those the listening process had when it began to listen.
    if (peer->uid != 0)
        throw notRoots();
    // Write permission on a socket is leave to connect, which every user has; whoever may write its
    // folder could have put another one in its place.
    struct stat status {};
    if (whyNotRootsAlone(socket.parent_path()) || ::lstat(socket.c_str(), &status) != 0 ||
        !S_ISSOCK(status.st_mode) || status.st_uid != 0) {
        throw notRoots();
    }
    checkProgram();
}

void RootServiceCheck::checkProgram() const {
    const auto location = program_ ? program_() : std::nullopt;
    std::error_code error;
    const fs::path program = location ? fs::canonical(*location, error) : fs::path();
    if (!location || error)
        throw unidentified();
    const FileDescriptor file(::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0)
        throw unidentified();
    // What is read is the file opened, which must be root's in root's folders: then no other user could
    // have put it at the path, nor change it now.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || whyNotRootsAlone(program)) {
        throw notRoots();
    }
    try {
        signing_.check(file.get(), program, requirement_);
    } catch (const CodeSigningError& failure) {
        throw XpcError(XpcError::Kind::requirementFailed, codeSigningStatus(failure));
    }
}

}  // namespace zavrino::platform
