/*
 * Turns status, stop and apply calls into requests to the lid daemon, all sent through the same
 * exchange helper. leaseExchange() bundles a request with the time limit, the decoder and the two
 * failure factories; the decoder then turns the reply into a value or throws LidPowerClientError.
 * Stop and apply share textOutcome() as their decoder, while status brings its own.
 */
#include "app/lidwake/SystemLidPowerClient.hpp"

#include <string>
#include <utility>

#include "app/lidwake/LidPowerClientError.hpp"
#include "app/setup/LidHelperExchange.hpp"
#include "common/LidHelperClientCoding.hpp"
#include "platform/xpc/MachineXpcConnector.hpp"

namespace zavrino {

namespace {

// Wraps the reason in an exception_ptr instead of throwing it, because the exchange takes its two
// connection failures as callbacks that return the error.
std::exception_ptr clientError(std::string_view reason) {
    return std::make_exception_ptr(LidPowerClientError(std::string(reason)));
}

template <class T>
LidHelperExchange<T> leaseExchange(platform::XpcRequest request,
                                   std::function<T(platform::PropertyArray)> decode) {
    LidHelperExchange<T> exchange;
    exchange.request = std::move(request);
    exchange.timeoutSeconds = SystemLidPowerClient::kTimeoutSeconds;
    exchange.decode = std::move(decode);
    exchange.unavailable = [] { return clientError(LidPowerClientError::connectionUnavailable); };
    exchange.timedOut = [] { return clientError(LidPowerClientError::connectionTimedOut); };
    return exchange;
}

/// An apply or stop reply: empty is success, any other text the daemon's reason.
void textOutcome(const platform::PropertyArray& values) {
    // Two failures stay apart here: a reply that yields no text at all becomes
    // connectionUnavailable, whereas text that is present but not empty becomes the reason itself.
    const auto text = LidHelperClientCoding::textReply(values);
    if (!text)
        throw LidPowerClientError(std::string(LidPowerClientError::connectionUnavailable));
    if (!text->empty())
        throw LidPowerClientError(*text);
}

runtime::Task<void> sendText(std::shared_ptr<platform::XpcConnector> connector,
                             platform::XpcRequest request) {
    co_await exchangeWithLidHelper<void>(std::move(connector),
                                         leaseExchange<void>(std::move(request), textOutcome));
}

// The parameters are taken by value so that the coroutine frame owns the connector and the lease.
// With references, a suspended task could outlive what its caller passed in.
runtime::Task<void> applyEncoded(std::shared_ptr<platform::XpcConnector> connector, LidLease lease) {
    // Encoded before anything is sent: an encoding error reaches the caller unchanged.
    const std::string body = lease.encode();
    co_await sendText(std::move(connector), LidHelperClientCoding::applyLease(body));
}

}  // namespace

SystemLidPowerClient::SystemLidPowerClient(std::shared_ptr<platform::XpcConnector> connector)
    : connector_(std::move(connector)) {}

std::shared_ptr<SystemLidPowerClient> SystemLidPowerClient::onMachine(
    const platform::Paths& paths, platform::ServiceProgramLocator daemonProgram) {
    return std::make_shared<SystemLidPowerClient>(
        std::make_shared<platform::MachineXpcConnector>(paths, std::move(daemonProgram)));
}

runtime::Task<LidRemoteStatus> SystemLidPowerClient::status() {
    return exchangeWithLidHelper<LidRemoteStatus>(
        connector_,
        leaseExchange<LidRemoteStatus>(LidHelperClientCoding::powerStatus(), [](platform::PropertyArray
                                                                                    values) {
            const auto reply = LidHelperClientCoding::powerStatusReply(values);
            if (!reply)
                throw LidPowerClientError(std::string(LidPowerClientError::connectionUnavailable));
            // Filled by position, so the order here must follow the field order of
            // LidRemoteStatus.
            return LidRemoteStatus{reply->activeID, reply->stoppedID, reply->cleanupPending, reply->reason};
        }));
}

runtime::Task<void> SystemLidPowerClient::stopLease(std::optional<Uuid> session) {
    // Without a session the request is still sent, with an empty string in place of the ID.
    return sendText(connector_,
                    LidHelperClientCoding::stopLease(session ? session->toString() : std::string()));
}

runtime::Task<void> SystemLidPowerClient::apply(LidLease lease) {
    return applyEncoded(connector_, std::move(lease));
}

}  // namespace zavrino
