/*
 * Checks how the lease client turns the end of an exchange into a result: a status, plain success,
 * a client error with a reason, or an error passed on unchanged. A fake connector records each
 * connection the client opens and lets the test play the service's side, while a manual clock
 * decides when the time-out falls due. A test starts a call, runs the executor until it is idle,
 * answers on the latest connection and runs the executor again. The outcome is shared between the
 * test and the coroutine that fills it in.
 */
#include "app/lidwake/SystemLidPowerClient.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakeXpcConnector.hpp"
#include "app/lidwake/LidPowerClientError.hpp"
#include "common/CodeRequirements.hpp"
#include "common/LidHelperClientCoding.hpp"
#include "common/LidLease.hpp"
#include "common/ZavrinoLidHelperProtocol.hpp"
#include "platform/xpc/XpcConnection.hpp"
#include "runtime/ManualClock.hpp"
#include "runtime/ManualExecutor.hpp"
#include "runtime/TaskHandle.hpp"

namespace zavrino {
namespace {

using platform::PropertyArray;
using platform::PropertyValue;

using Connection = testing::FakeXpcConnector::Connection;

// Builds a client on the fake connector and offers each client call as a started task whose
// outcome can be inspected at any point, even before it has ended.
class SystemLidPowerClientTest : public ::testing::Test {
  protected:
    /// What a call ended with.
    struct Outcome {
        bool done = false;
        std::optional<LidRemoteStatus> status;
        std::exception_ptr error;

        // Rethrows the stored error to find its type. An error must be present, since rethrowing a
        // null exception pointer is undefined; a foreign type gives a marker text that matches no
        // expected reason.
        std::string reason() const {
            try {
                std::rethrow_exception(error);
            } catch (const LidPowerClientError& clientError) {
                return clientError.reason();
            } catch (...) {
                return "<not a client error>";
            }
        }
    };

    // Turns the end of a call into data: an exception is stored instead of leaving the spawned
    // task, and `done` is set either way.
    static runtime::Task<void> capture(runtime::Task<void> call, std::shared_ptr<Outcome> outcome) {
        try {
            co_await std::move(call);
        } catch (...) {
            outcome->error = std::current_exception();
        }
        outcome->done = true;
    }
    // As `capture`, but keeps the status the call returns; after an error `status` stays empty.
    static runtime::Task<void> captureStatus(runtime::Task<LidRemoteStatus> call,
                                             std::shared_ptr<Outcome> outcome) {
        try {
            LidRemoteStatus status = co_await std::move(call);
            outcome->status = status;
        } catch (...) {
            outcome->error = std::current_exception();
        }
        outcome->done = true;
    }

    // Runs the call as far as it gets without an answer. It normally returns with the request out
    // and `done` still false; a call that fails before sending is already done.
    std::shared_ptr<Outcome> start(std::function<runtime::Task<void>(std::shared_ptr<Outcome>)> make) {
        auto outcome = std::make_shared<Outcome>();
        runtime::spawn(executor, make(outcome));
        executor.runUntilIdle();
        return outcome;
    }
    std::shared_ptr<Outcome> stop(std::optional<Uuid> session) {
        return start([this, session](auto out) { return capture(client.stopLease(session), out); });
    }
    std::shared_ptr<Outcome> apply(LidLease lease) {
        return start([this, lease](auto out) { return capture(client.apply(lease), out); });
    }
    std::shared_ptr<Outcome> status() {
        return start([this](auto out) { return captureStatus(client.status(), out); });
    }
    // The connection opened last, so it has to be fetched after the call was started and before
    // another one opens its own.
    Connection& connection() { return connector->last(); }

    runtime::ManualClock clock;
    runtime::ManualExecutor executor{clock};
    std::shared_ptr<testing::FakeXpcConnector> connector = std::make_shared<testing::FakeXpcConnector>();
    SystemLidPowerClient client{connector};
};

// Each row makes one call, plays one ending and states the result. The rows share the client, the
// connector and the clock, so they also show that one exchange leaves nothing behind that disturbs
// the next.
TEST_F(SystemLidPowerClientTest, EachWayAnExchangeEndsGivesItsOutcome) {
    const Uuid session = *Uuid::parse("6F1C2B7A-3D4E-4F50-9A61-7B8C9D0E1F20");
    LidLease lease;
    lease.sessionID = session;
    lease.continuousDeadline = 12'345.5;
    struct Case {
        const char* name;
        std::function<std::shared_ptr<Outcome>()> call;
        // Built with the shared coding helpers, so the comparison shows that the client picks the
        // right message and arguments; it does not pin the encoding itself.
        platform::XpcRequest request;
        /// Plays the daemon's side once the request is out.
        std::function<void(Connection&)> answer;
        // Seconds the clock must move before the call ends; zero means that the answer alone ends
        // it.
        double waited;
        std::optional<LidRemoteStatus> status;
        std::optional<std::string> reason;  // none: success, or the platform's error
        // Tells apart the two kinds of row without a reason: true expects the platform's error,
        // false expects no error at all.
        bool platformError;
    };
    // The values are captured by copy because the returned function is stored in the table and
    // runs long after this call has returned.
    const auto replies = [](PropertyArray values) { return [values](Connection& c) { c.reply(values); }; };
    const std::vector<Case> cases = {
        {"stop: an empty reply is success", [&] { return stop(session); },
         LidHelperClientCoding::stopLease(session.toString()), replies({PropertyValue(std::string())}), 0,
         std::nullopt, std::nullopt, false},
        {"stop without a session sends the empty text", [&] { return stop(std::nullopt); },
         LidHelperClientCoding::stopLease(""), replies({PropertyValue(std::string())}), 0, std::nullopt,
         std::nullopt, false},
        {"apply: the daemon's refusal is the reason", [&] { return apply(lease); },
         LidHelperClientCoding::applyLease(lease.encode()),
         replies({PropertyValue(std::string("externalOwner"))}), 0, std::nullopt, "externalOwner", false},
        {"stop: another text, unchanged", [&] { return stop(session); },
         LidHelperClientCoding::stopLease(session.toString()),
         replies({PropertyValue(std::string("The data couldn\u2019t be read."))}), 0, std::nullopt,
         "The data couldn\u2019t be read.", false},
        {"status: four values", [&] { return status(); }, LidHelperClientCoding::powerStatus(),
         replies({PropertyValue(session.toString()),
                  PropertyValue(std::string("0A1B2C3D-4E5F-4061-8273-9A8B7C6D5E4F")), PropertyValue(true),
                  PropertyValue(std::string("settingChanged"))}),
         0,
         LidRemoteStatus{session.toString(), "0A1B2C3D-4E5F-4061-8273-9A8B7C6D5E4F", true, "settingChanged"},
         std::nullopt, false},
        {"status: all empty", [&] { return status(); }, LidHelperClientCoding::powerStatus(),
         replies({PropertyValue(std::string()), PropertyValue(std::string()), PropertyValue(false),
                  PropertyValue(std::string())}),
         0, LidRemoteStatus{}, std::nullopt, false},
        {"status: a reply of the wrong shape", [&] { return status(); }, LidHelperClientCoding::powerStatus(),
         replies({PropertyValue(std::string())}), 0, std::nullopt, "connectionUnavailable", false},
        {"apply: a reply of the wrong shape", [&] { return apply(lease); },
         LidHelperClientCoding::applyLease(lease.encode()), replies({PropertyValue(true)}), 0, std::nullopt,
         "connectionUnavailable", false},
        {"the proxy's error, unchanged", [&] { return stop(session); },
         LidHelperClientCoding::stopLease(session.toString()),
         [](Connection& c) {
             // The error comes first and the empty text, which alone would mean success, follows.
             // The row passes only if the first ending wins.
             c.proxyError(std::make_exception_ptr(
                 platform::XpcError(platform::XpcError::Kind::requirementFailed, -67050)));
             c.reply({PropertyValue(std::string())});
         },
         0, std::nullopt, std::nullopt, true},
        {"an interruption first", [&] { return status(); }, LidHelperClientCoding::powerStatus(),
         [](Connection& c) {
             // The reply after the interruption is a well-formed empty status, so a client that
             // let the later event win would return a status instead of the error.
             c.interrupt();
             c.reply({PropertyValue(std::string()), PropertyValue(std::string()), PropertyValue(false),
                      PropertyValue(std::string())});
         },
         0, std::nullopt, "connectionUnavailable", false},
        {"an invalidation first", [&] { return apply(lease); },
         LidHelperClientCoding::applyLease(lease.encode()), [](Connection& c) { c.invalidateFromService(); },
         0, std::nullopt, "connectionUnavailable", false},
        {"no answer within 25 s", [&] { return stop(session); },
         LidHelperClientCoding::stopLease(session.toString()), [](Connection&) {}, 25, std::nullopt,
         "connectionTimedOut", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = c.call();
        // Nothing has been answered yet, so a call that is done here ended without waiting for the
        // service.
        ASSERT_FALSE(outcome->done);
        // Kept for the whole row, because the late reply below must go to this same connection.
        Connection& sentOn = connection();
        EXPECT_TRUE(sentOn.resumed);
        EXPECT_EQ(sentOn.request, c.request);
        EXPECT_EQ(sentOn.timeoutSeconds, 25);
        c.answer(sentOn);
        executor.runUntilIdle();
        if (c.waited > 0) {
            // With 25 s the clock first stops at 24.9 s, where the call must still be open, and
            // the last 0.1 s brings it to the limit.
            executor.advance(c.waited - 0.1);
            EXPECT_FALSE(outcome->done) << "not before the time-out";
            executor.advance(0.1);
        }
        ASSERT_TRUE(outcome->done);
        EXPECT_EQ(outcome->status, c.status);
        if (c.reason) {
            ASSERT_TRUE(outcome->error);
            EXPECT_EQ(outcome->reason(), *c.reason);
            // The description must be the bare reason too, with nothing added around it. Another
            // exception type would have failed the comparison above already.
            try {
                std::rethrow_exception(outcome->error);
            } catch (const LidPowerClientError& error) {
                EXPECT_EQ(error.description(), *c.reason);
            }
        } else if (c.platformError) {
            try {
                std::rethrow_exception(outcome->error);
            } catch (const platform::XpcError& error) {
                // Both the code and the underlying status are compared, so replacing the error
                // with a new one that loses either number would show.
                EXPECT_EQ(error.code(), 4102);
                EXPECT_EQ(error.underlyingStatus(), -67050);
            } catch (...) {
                ADD_FAILURE() << "not the platform's error";
            }
        } else {
            EXPECT_FALSE(outcome->error);
        }
        // At least one, not exactly one: repeated invalidation is accepted, and a connection left
        // open is not.
        EXPECT_GE(sentOn.invalidations, 1) << "the connection is always invalidated";
        // Whatever comes later changes nothing and resumes nothing again.
        sentOn.reply({PropertyValue(std::string("late"))});
        // Moves past the 25 s limit, so a time-out still armed after an earlier ending would fire
        // now, while this row's outcome is alive.
        executor.advance(30);
    }
    // Checked once for all rows: whichever call opened it, a connection names the daemon's service
    // and carries the code requirement for the helper.
    for (const auto& opened : connector->connections()) {
        EXPECT_EQ(opened->serviceName, kLidHelperMachServiceName);
        EXPECT_EQ(opened->requirement, helperCodeRequirement());
    }
    // The table has twelve rows with one call each, so a new row needs this number raised. A retry
    // or a reused connection would change the count.
    EXPECT_EQ(connector->connections().size(), 12u) << "one connection per call";
}

// Covers the opposite order to the table's late replies: here the time-out ends the call and a
// reply that would have meant success follows.
TEST_F(SystemLidPowerClientTest, AnAnswerAfterTheTimeOutIsDropped) {
    const auto outcome = stop(Uuid::random());
    Connection& sentOn = connection();
    executor.advance(25);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->reason(), "connectionTimedOut");
    // The empty text would have made the stop succeed in time; now the stored reason has to stay
    // the time-out.
    sentOn.reply({PropertyValue(std::string())});
    executor.runUntilIdle();
    EXPECT_EQ(outcome->reason(), "connectionTimedOut");
}

// The deadline is not a number, which the lease encoder rejects. The encoder's own error must
// reach the caller, and no connection may be opened for a request that cannot be built.
TEST_F(SystemLidPowerClientTest, ALeaseThatCannotBeEncodedFailsBeforeAnyConnection) {
    LidLease lease;
    lease.sessionID = Uuid::random();
    lease.continuousDeadline = std::numeric_limits<double>::quiet_NaN();
    const auto outcome = apply(lease);
    // Done without any answer being played, since the failure comes before the client has anything
    // to wait for.
    ASSERT_TRUE(outcome->done);
    try {
        std::rethrow_exception(outcome->error);
    } catch (const LidLease::EncodingError&) {
    } catch (...) {
        ADD_FAILURE() << "not the encoder's error";
    }
    EXPECT_TRUE(connector->connections().empty());
}

}  // namespace
}  // namespace zavrino
