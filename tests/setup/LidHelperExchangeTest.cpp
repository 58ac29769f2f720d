/*
 * Runs exchangeWithLidHelper against a fake connector, with time and task resumption moved by
 * hand, so that a reply, a proxy error, an interruption and a time-out can arrive in a chosen
 * order. start() spawns an exchange and runs it up to its wait; the test then acts on the
 * connector's latest connection and lets the executor run before it reads the Outcome that
 * record() fills.
 */
#include "app/setup/LidHelperExchange.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "FakeXpcConnector.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"
#include "runtime/TaskHandle.hpp"

namespace zavrino {
namespace {

using platform::PropertyArray;
using platform::PropertyValue;

// Both stay empty while the exchange is still waiting, and record() fills at most one of them.
struct Outcome {
    std::optional<std::string> value;
    std::optional<std::string> error;
};

// The coroutine shares the outcome with the test, so neither has to outlive the other.
runtime::Task<void> record(runtime::Task<std::string> task, std::shared_ptr<Outcome> outcome) {
    try {
        std::string value = co_await std::move(task);
        outcome->value = std::move(value);
    } catch (const std::exception& error) {
        outcome->error = error.what();
    }
}

/// The exchange with a result, as the lease client uses it: a reply of one text, its own 25 s.
class LidHelperExchangeTest : public ::testing::Test {
  protected:
    runtime::ManualClock clock;
    runtime::ManualExecutor executor{clock};
    std::shared_ptr<testing::FakeXpcConnector> connector = std::make_shared<testing::FakeXpcConnector>();
    int diagnosed = 0;

    std::shared_ptr<Outcome> start() {
        LidHelperExchange<std::string> exchange;
        exchange.request = {"stopLease:reply:", {PropertyValue("")}};
        exchange.timeoutSeconds = 25;
        // The size is checked first, so an empty reply throws before values[0] is read. A value
        // that is not text, such as the PropertyValue(true) used below, throws as well.
        exchange.decode = [](PropertyArray values) {
            if (values.size() != 1 || !values[0].asString())
                throw std::runtime_error("connectionUnavailable");
            return *values[0].asString();
        };
        exchange.unavailable = [] {
            return std::make_exception_ptr(std::runtime_error("connectionUnavailable"));
        };
        exchange.timedOut = [] { return std::make_exception_ptr(std::runtime_error("connectionTimedOut")); };
        exchange.diagnose = [this](const std::exception_ptr&) { ++diagnosed; };
        auto outcome = std::make_shared<Outcome>();
        runtime::spawn(executor,
                       record(exchangeWithLidHelper<std::string>(connector, std::move(exchange)), outcome));
        executor.runUntilIdle();
        return outcome;
    }
};

TEST_F(LidHelperExchangeTest, TheFirstOfReplyErrorInterruptionAndTimeOutEndsTheExchangeOnce) {
    auto replied = start();
    EXPECT_EQ(connector->last().timeoutSeconds, 25);
    // A reply from another thread resumes the task on the executor, never on that thread.
    std::thread([connection = connector->connections().back()] {
        connection->reply({PropertyValue("busy")});
    }).join();
    // The thread is joined, so the reply has already been delivered; the value is still empty
    // because only the executor's next run resumes the task.
    EXPECT_FALSE(replied->value);
    executor.runUntilIdle();
    EXPECT_EQ(replied->value, "busy");
    EXPECT_EQ(connector->last().invalidations, 1);

    auto unusable = start();
    connector->last().reply({PropertyValue(true)});
    executor.runUntilIdle();
    EXPECT_EQ(unusable->error, "connectionUnavailable");

    auto failed = start();
    // The proxy error comes first and decides the result; the interruption after it changes
    // nothing. diagnosed is never reset, so the 1 covers the two exchanges before this one too.
    connector->last().proxyError(std::make_exception_ptr(std::runtime_error("refused")));
    connector->last().interrupt();
    executor.runUntilIdle();
    EXPECT_EQ(failed->error, "refused");
    EXPECT_EQ(diagnosed, 1);

    auto interrupted = start();
    connector->last().interrupt();
    connector->last().reply({PropertyValue("")});
    executor.runUntilIdle();
    EXPECT_EQ(interrupted->error, "connectionUnavailable");

    auto silent = start();
    // 24.9 s stays below the limit of 25 s, and 0.1 s more reaches it. The reply after that must
    // neither set a value nor replace the error.
    executor.advance(24.9);
    EXPECT_FALSE(silent->value || silent->error);
    executor.advance(0.1);
    EXPECT_EQ(silent->error, "connectionTimedOut");
    connector->last().reply({PropertyValue("")});
    executor.runUntilIdle();
    EXPECT_EQ(silent->error, "connectionTimedOut");
    EXPECT_FALSE(silent->value);
}

TEST_F(LidHelperExchangeTest, AnEndedExchangeLeavesNoTimeOutToWakeTheExecutor) {
    auto replied = start();
    // The one armed timer is the time-out of the waiting exchange. Either way of ending has to
    // disarm it, or the executor would still be woken for an exchange that is over.
    EXPECT_EQ(executor.armedTimerCount(), 1u);
    connector->last().reply({PropertyValue("")});
    executor.runUntilIdle();
    EXPECT_EQ(replied->value, "");
    EXPECT_EQ(executor.armedTimerCount(), 0u);

    auto failed = start();
    connector->last().interrupt();
    executor.runUntilIdle();
    EXPECT_EQ(failed->error, "connectionUnavailable");
    EXPECT_EQ(executor.armedTimerCount(), 0u);
}

}  // namespace
}  // namespace zavrino
