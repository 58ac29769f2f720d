/*
 * Turns each call into one blocking round trip to the daemon. A method has LidHelperClientCoding
 * encode the request, passes it with a timeout to the shared connection, and decodes the reply
 * into an optional. `shaped` then unwraps that optional or throws, so callers never see a
 * half-decoded reply.
 */
#include "LidHelperTestClient.hpp"

#include <stdexcept>

#include "common/CodeRequirements.hpp"
#include "common/LidHelperClientCoding.hpp"
#include "common/ZavrinoLidHelperProtocol.hpp"
#include "platform/xpc/CodeSigning.hpp"

namespace zavrino::testing {

namespace {

// `what` only names the call in the error message, as in "the stop reply has the wrong shape".
template <class T>
T shaped(std::optional<T> reply, const char* what) {
    if (!reply)
        throw std::runtime_error(std::string("the ") + what + " reply has the wrong shape");
    return std::move(*reply);
}

}  // namespace

LidHelperTestClient::LidHelperTestClient(const platform::Paths& paths, double timeoutSeconds)
    : connection_(paths, kLidHelperMachServiceName), timeout_(timeoutSeconds) {
    // Set in the constructor, so no call can go out before the requirement is in place.
    connection_.setServiceCodeSigningRequirement(helperCodeRequirement(),
                                                 platform::CodeSigning::forMachine(paths));
}

std::string LidHelperTestClient::applyLease(const std::string& body) const {
    return shaped(
        LidHelperClientCoding::textReply(connection_.call(LidHelperClientCoding::applyLease(body), timeout_)),
        "apply");
}

std::string LidHelperTestClient::stopLease(const std::string& session) const {
    return shaped(LidHelperClientCoding::textReply(
                      connection_.call(LidHelperClientCoding::stopLease(session), timeout_)),
                  "stop");
}

LidHelperTestClient::PowerStatus LidHelperTestClient::powerStatus() const {
    const auto reply = shaped(LidHelperClientCoding::powerStatusReply(
                                  connection_.call(LidHelperClientCoding::powerStatus(), timeout_)),
                              "status");
    // Filled by position: swapping two string members of PowerStatus would still compile but mix
    // up the sessions.
    return {reply.activeID, reply.stoppedID, reply.cleanupPending, reply.reason};
}

// Uses its own timeout instead of the one given to the constructor.
LidHelperTestClient::Health LidHelperTestClient::checkStatus(double timeoutSeconds) const {
    const auto reply = shaped(LidHelperClientCoding::healthReply(
                                  connection_.call(LidHelperClientCoding::checkStatus(), timeoutSeconds)),
                              "health");
    return {reply.protocolVersion, reply.effectiveUserID, reply.deployment};
}

}  // namespace zavrino::testing
