#pragma once

#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/setup/LidHelperServicing.hpp"
#include "runtime/Continuation.hpp"
#include "runtime/Task.hpp"

namespace zavrino::testing {

/// The background service as a test scripts it: a service manager that registers, unregisters and
/// waits for a person's approval (which outlives re-registration), and a daemon whose health checks,
/// signature check and unregistrations answer what the test queues. A check or an unregistration can be
/// held until the test answers it. Every call is recorded by name. Used on the executor's thread.
class ScriptedLidHelperService final : public LidHelperServicing {
  public:
    // The machine.
    bool registered = false;
    bool approved = false;
    /// Overrides what `registered` and `approved` say.
    std::optional<platform::ServiceStatus> forcedStatus;
    bool inApplications = true;
    /// What is wrong with the installed copy, where the bundle is that copy.
    std::optional<std::string> copyFault;
    /// The place is told before the daemon is asked, as on this Linux system.
    bool locationFirst = false;

    // What the next calls answer; an empty queue or a null error is success.
    std::deque<std::exception_ptr> registerErrors;
    /// A failing registration still registers (the service manager reports an error after the fact).
    bool registerEvenWhenFailing = false;
    std::deque<std::exception_ptr> checkResults;
    /// What every check answers once `checkResults` is empty.
    std::exception_ptr laterChecks;
    std::exception_ptr unregisterError;
    std::exception_ptr signatureError;
    /// Checks and unregistrations wait until `answerCheck` / `answerUnregister`.
    bool holdChecks = false;
    bool holdUnregister = false;

    /// "status" is not recorded; "register", "unregister", "check" and "validate" are.
    std::vector<std::string> calls;

    platform::ServiceStatus status() const override {
        if (forcedStatus)
            return *forcedStatus;
        if (!registered)
            return platform::ServiceStatus::notRegistered;
        return approved ? platform::ServiceStatus::enabled : platform::ServiceStatus::requiresApproval;
    }
    bool isInstalledInApplications() const override { return inApplications; }
    std::optional<std::string> installedCopyFault() const override { return copyFault; }
    bool locationComesFirst() const override { return locationFirst; }

    void registerService() override {
        calls.emplace_back("register");
        if (!registerErrors.empty()) {
            std::exception_ptr error = registerErrors.front();
            registerErrors.pop_front();
            if (error) {
                registered = registered || registerEvenWhenFailing;
                std::rethrow_exception(error);
            }
        }
        registered = true;
    }

    runtime::Task<void> unregister() override {
        calls.emplace_back("unregister");
        if (holdUnregister) {
            co_await runtime::withContinuation<void>(
                [this](runtime::Continuation<void> continuation) { heldUnregister = continuation; });
        }
        if (unregisterError)
            std::rethrow_exception(unregisterError);
        registered = false;
    }

    runtime::Task<void> checkConnection() override {
        calls.emplace_back("check");
        if (holdChecks) {
            co_await runtime::withContinuation<void>(
                [this](runtime::Continuation<void> continuation) { heldCheck = continuation; });
            co_return;
        }
        std::exception_ptr error = laterChecks;
        if (!checkResults.empty()) {
            error = checkResults.front();
            checkResults.pop_front();
        }
        if (error)
            std::rethrow_exception(error);
    }

    void validateCodeSignatures() override {
        calls.emplace_back("validate");
        if (signatureError)
            std::rethrow_exception(signatureError);
    }

    /// Ends the held check with success or `error`.
    void answerCheck(std::exception_ptr error = nullptr) {
        auto continuation = std::exchange(heldCheck, std::nullopt);
        if (!continuation)
            throw std::logic_error("no check is held");
        if (error)
            continuation->resumeThrowing(error);
        else
            continuation->resume();
    }
    /// Ends the held unregistration; its outcome is `unregisterError`.
    void answerUnregister() {
        auto continuation = std::exchange(heldUnregister, std::nullopt);
        if (!continuation)
            throw std::logic_error("no unregistration is held");
        continuation->resume();
    }

    /// How many calls of that name were made.
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& call : calls)
            n += call == name ? 1 : 0;
        return n;
    }

    std::optional<runtime::Continuation<void>> heldCheck;
    std::optional<runtime::Continuation<void>> heldUnregister;
};

}  // namespace zavrino::testing
