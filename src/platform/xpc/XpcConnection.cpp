/*
 * Makes one blocking request to a service over a Unix socket opened for that call alone, and turns
 * each failure into an error with the platform's domain, code and text. A call connects, checks
 * the service if a requirement was set, and only then sends the request and decodes the reply. One
 * deadline, fixed at the start, bounds both the connecting and the exchange. The call changes no
 * member; only the two requirement setters do, and each clears what the other set.
 */
#include "platform/xpc/XpcConnection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "platform/CodeSigningStatus.hpp"
#include "platform/xpc/MachineStaticCodeChecking.hpp"
#include "platform/xpc/XpcSocket.hpp"

namespace zavrino::platform {

namespace {

std::string describe(XpcError::Kind kind) {
    switch (kind) {
        case XpcError::Kind::connectionInvalid:
            return "Couldn\u2019t communicate with a helper application.";
        case XpcError::Kind::connectionInterrupted:
            return "The connection was interrupted.";
        case XpcError::Kind::requirementFailed:
            return "The connection\u2019s code signing requirement was not satisfied.";
        case XpcError::Kind::timedOut:
            return "The operation couldn\u2019t be completed in time.";
    }
    return "The connection was interrupted.";
}

// Owns the descriptor for the length of one call, so every throw on the way closes it. A failed
// creation leaves it negative, which the caller has to test.
class Socket {
  public:
    Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

namespace {

// A time-out shares the interruption's code, 4097, so only `kind()` and the description tell the
// two apart.
int codeOf(XpcError::Kind kind) {
    switch (kind) {
        case XpcError::Kind::connectionInvalid:
            return XpcError::kInvalidCode;
        case XpcError::Kind::requirementFailed:
            return XpcError::kRequirementFailedCode;
        case XpcError::Kind::connectionInterrupted:
        case XpcError::Kind::timedOut:
            break;
    }
    return XpcError::kInterruptedCode;
}

// Without a status the error gets no underlying error at all, rather than one with code 0.
std::optional<PlatformError> statusError(std::optional<std::int32_t> status) {
    if (!status)
        return std::nullopt;
    return PlatformError(std::string(kOSStatusErrorDomain), *status);
}

}  // namespace

XpcError::XpcError(Kind kind, std::optional<std::int32_t> underlyingStatus)
    : PlatformError(std::string(kCocoaErrorDomain), codeOf(kind), describe(kind),
                    statusError(underlyingStatus)),
      kind_(kind),
      underlyingStatus_(underlyingStatus) {}

XpcConnection::XpcConnection(const Paths& paths, std::string_view serviceName)
    : XpcConnection(xpc::socketPath(paths, serviceName)) {}

XpcConnection::XpcConnection(std::filesystem::path socket) : socket_(std::move(socket)) {}

namespace {

// Turns text that is no requirement into an exception. The setters call it before they change a
// member, so a bad text leaves the earlier requirement in force.
CodeRequirement parsed(const std::string& requirement) {
    auto parsed = CodeRequirement::parse(requirement);
    if (!parsed)
        throw CodeSigningError(CodeSigningError::Kind::invalidRequirement);
    return std::move(*parsed);
}

}  // namespace

void XpcConnection::setServiceCodeSigningRequirement(const std::string& requirement, CodeSigning verifier) {
    requirement_ = parsed(requirement);
    verifier_ = std::move(verifier);
    // At most one kind of check is set at a time; `call` looks at the root check first, so one
    // left here would hide this requirement.
    rootService_.reset();
}

void XpcConnection::setRootServiceRequirement(const std::string& requirement, CodeSigning verifier,
                                              ServiceProgramLocator program) {
    rootService_.emplace(parsed(requirement), std::move(verifier), std::move(program));
    requirement_.reset();
    verifier_.reset();
}

PropertyArray XpcConnection::call(const XpcRequest& request, double timeoutSeconds) const {
    // The time is turned into a fixed point once: of 5 seconds, a connect that takes 2 leaves at
    // most 3 for the exchange.
    double deadline = xpc::now() + timeoutSeconds;
    Socket socket;
    if (socket.get() < 0)
        throw XpcError(XpcError::Kind::connectionInvalid);
    // Resolved once, so that the connect and the root check below are given the same path.
    const auto path = rootService_ ? RootServiceCheck::resolved(socket_) : socket_;
    // The service checks who sent each message; the kernel names us on every one, also on those sent
    // before the service took the connection.
    if (!xpc::passCredentials(socket.get()))
        throw XpcError(XpcError::Kind::connectionInvalid);
    switch (xpc::connectBy(socket.get(), path, deadline)) {
        case xpc::Connecting::connected:
            break;
        case xpc::Connecting::failed:
            throw XpcError(XpcError::Kind::connectionInvalid);
        case xpc::Connecting::timedOut:
            throw XpcError(XpcError::Kind::timedOut);
    }
    if (rootService_) {
        rootService_->check(socket.get(), path);
    } else if (requirement_) {
        // The program checked is that of the process at the other end of this very connection.
        // Without a peer or an executable there is nothing to check, and the call ends before
        // anything is sent.
        auto peer = xpc::peerOf(socket.get());
        auto executable = peer ? xpc::executableOf(peer->pid) : std::nullopt;
        if (!executable)
            throw XpcError(XpcError::Kind::connectionInvalid, CodeSigningStatus::noSuchCode);
        try {
            // The verifier is set and cleared together with the requirement, so it is present
            // here.
            verifier_->check(*executable, *requirement_);
        } catch (const CodeSigningError& failure) {
            throw XpcError(XpcError::Kind::requirementFailed, codeSigningStatus(failure));
        }
    }
    auto payload = xpc::exchange(socket.get(), encodeXpcRequest(request), deadline);
    if (!payload) {
        // The exchange gives no reason for a missing reply, so the clock decides: with a deadline
        // of 105, nothing at 103 is an interruption, and nothing at 105 or later is a time-out.
        throw XpcError(xpc::now() >= deadline ? XpcError::Kind::timedOut
                                              : XpcError::Kind::connectionInterrupted);
    }
    auto reply = decodeXpcReply(*payload);
    // A reply that cannot be decoded counts as none, so the caller never gets part of one.
    if (!reply)
        throw XpcError(XpcError::Kind::connectionInterrupted);
    return *reply;
}

}  // namespace zavrino::platform
