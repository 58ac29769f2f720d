/*
 * Reads and changes the login item through the main application's service, obtained anew for each
 * call. Registration reports failure by throwing, unregistration through a completion handler;
 * both end in the log, so a caller learns the result by asking isEnabled afterwards.
 */
#include "platform/ServiceManagementLoginItem.hpp"

#include <exception>
#include <future>
#include <memory>

#include "runtime/Error.hpp"

namespace zavrino::platform {

namespace {

// Needs a non-null pointer, as rethrowing a null one is undefined; both callers ensure that.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& failure) {
        return failure.description();
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

ServiceManagementLoginItem::ServiceManagementLoginItem(ServiceManagement& services, Logger logger,
                                                       std::chrono::milliseconds unregisterWait)
    : services_(services), logger_(std::move(logger)), unregisterWait_(unregisterWait) {}

bool ServiceManagementLoginItem::isEnabled() const {
    return services_.mainAppService()->status() == ServiceStatus::enabled;
}

void ServiceManagementLoginItem::setEnabled(bool enabled) {
    auto service = services_.mainAppService();
    if (enabled) {
        try {
            service->registerService();
        } catch (...) {
            logger_.error("Login item registration failed: %s", describe(std::current_exception()));
        }
        return;
    }
    // Shared with the handler, so a completion that arrives after the timeout still finds a live
    // promise. The handler may run only once, since a second set_value throws.
    auto done = std::make_shared<std::promise<std::exception_ptr>>();
    auto outcome = done->get_future();
    service->unregister([done](std::exception_ptr error) { done->set_value(std::move(error)); });
    if (outcome.wait_for(unregisterWait_) != std::future_status::ready) {
        logger_.error("Login item unregistration did not finish in time");
        return;
    }
    // A null pointer means success.
    if (auto error = outcome.get())
        logger_.error("Login item unregistration failed: %s", describe(error));
}

}  // namespace zavrino::platform
