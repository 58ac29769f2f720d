#include "LidHelperTestClient.hpp"

#include <stdexcept>

#include "common/ZavrinoLidHelperProtocol.hpp"
#include "platform/xpc/CodeSigning.hpp"

namespace zavrino::testing {

namespace {

using platform::PropertyArray;
using platform::PropertyValue;

constexpr char kDaemonRequirement[] =
    "anchor apple generic and identifier \"com.quillmarsh.zavrino.lid-helper\" and certificate "
    "leaf[subject.OU] = \"R8KD2MW7JH\"";

const std::string& text(const PropertyArray& reply, std::size_t index) {
    const std::string* value = index < reply.size() ? reply[index].asString() : nullptr;
    if (value == nullptr)
        throw std::runtime_error("the reply has no text at " + std::to_string(index));
    return *value;
}

std::int64_t integer(const PropertyArray& reply, std::size_t index) {
    const std::int64_t* value = index < reply.size() ? reply[index].asInteger() : nullptr;
    if (value == nullptr)
        throw std::runtime_error("the reply has no integer at " + std::to_string(index));
    return *value;
}

}  // namespace

LidHelperTestClient::LidHelperTestClient(const platform::Paths& paths, double timeoutSeconds)
    : connection_(paths, kLidHelperMachServiceName), timeout_(timeoutSeconds) {
    connection_.setServiceCodeSigningRequirement(kDaemonRequirement,
                                                 platform::CodeSigning::forMachine(paths));
}

std::string LidHelperTestClient::applyLease(const std::string& body) const {
    const PropertyArray reply =
        connection_.call({ZavrinoLidHelperProtocol::kApplyLease,
                          {PropertyValue(platform::PropertyData(body.begin(), body.end()))}},
                         timeout_);
    return text(reply, 0);
}

std::string LidHelperTestClient::stopLease(const std::string& session) const {
    return text(connection_.call({ZavrinoLidHelperProtocol::kStopLease, {PropertyValue(session)}}, timeout_),
                0);
}

LidHelperTestClient::PowerStatus LidHelperTestClient::powerStatus() const {
    const PropertyArray reply = connection_.call({ZavrinoLidHelperProtocol::kPowerStatus, {}}, timeout_);
    const bool* pending = reply.size() > 2 ? reply[2].asBool() : nullptr;
    if (pending == nullptr)
        throw std::runtime_error("the status reply has no cleanup flag");
    return {text(reply, 0), text(reply, 1), *pending, text(reply, 3)};
}

LidHelperTestClient::Health LidHelperTestClient::checkStatus(double timeoutSeconds) const {
    const PropertyArray reply =
        connection_.call({ZavrinoLidHelperProtocol::kCheckStatus, {}}, timeoutSeconds);
    return {integer(reply, 0), integer(reply, 1), text(reply, 2)};
}

}  // namespace zavrino::testing
