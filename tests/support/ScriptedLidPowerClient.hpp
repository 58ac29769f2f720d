#pragma once

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/lidwake/LidPowerClient.hpp"
#include "app/lidwake/LidPowerClientError.hpp"
#include "app/lidwake/LidRemoteStatus.hpp"
#include "common/LidLease.hpp"
#include "common/LidReasonCode.hpp"
#include "runtime/Sleep.hpp"
#include "runtime/Task.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino::testing {

/// The lease client in memory, for tests on the manual executor. Every request is recorded. Unless a
/// scripted answer is queued for its kind, the request is answered at once the way the daemon answers
/// it: an apply of another session while one is held is "busy"; otherwise the lease is held, and its
/// acceptance forgets the last stop the daemon made by itself (`stoppedID` and `reason` empty). A stop
/// of nothing or of another session while one is held is "busy"; otherwise the stop ends what is held
/// and records no stop of its own (the daemon records only the ends it makes itself, which a test
/// sets in `daemon`). Either one finishes a restore still owed. The status reports what is held, the
/// last stop recorded and whether a restore is owed. A scripted answer may come late (`delay` seconds
/// of the executor's clock) or never (`never()`); a scripted failure or status replaces what the
/// daemon would have answered (and changes nothing it holds), a scripted success is the daemon's own
/// answer, late.
class ScriptedLidPowerClient final : public LidPowerClient {
  public:
    enum class Kind { status, stop, apply };
    static constexpr double kNeverSeconds = 3600;

    struct Request {
        Kind kind;
        /// A stop's session text ("" for none); an apply's session.
        std::string session;
        std::optional<LidLease> lease;
    };

    struct Answer {
        /// Thrown as `LidPowerClientError` with this reason.
        std::optional<std::string> failure;
        /// Thrown as it is (a platform error), when no `failure` is given.
        std::exception_ptr error;
        /// The status reported, instead of the daemon's own.
        std::optional<LidRemoteStatus> status;
        /// Seconds of the executor's clock before the answer arrives.
        double delay = 0;

        static Answer fails(std::string reason, double after = 0) {
            Answer answer;
            answer.failure = std::move(reason);
            answer.delay = after;
            return answer;
        }
        static Answer reports(LidRemoteStatus reported, double after = 0) {
            Answer answer;
            answer.status = std::move(reported);
            answer.delay = after;
            return answer;
        }
        static Answer succeeds(double after = 0) {
            Answer answer;
            answer.delay = after;
            return answer;
        }
        /// No answer within any test's time (an hour).
        static Answer never() { return succeeds(kNeverSeconds); }
        /// A daemon that never answers, as the real client reports it.
        static Answer timesOut() { return fails(std::string(LidPowerClientError::connectionTimedOut), 25); }
    };

    /// The next request of `kind` gets `answer` (answers queue up in order).
    void script(Kind kind, Answer answer) { scripted_[kind].push_back(std::move(answer)); }
    /// Every further request of `kind` gets `answer`, once the queued ones are used up.
    void always(Kind kind, Answer answer) { always_[kind] = std::move(answer); }
    void clearScripts() {
        scripted_.clear();
        always_.clear();
    }

    runtime::Task<LidRemoteStatus> status() override { return runStatus(this); }
    runtime::Task<void> stopLease(std::optional<Uuid> session) override {
        return runStop(this, session ? session->toString() : std::string());
    }
    runtime::Task<void> apply(LidLease lease) override { return runApply(this, std::move(lease)); }

    /// The requests of one kind, in order.
    std::vector<Request> requestsOf(Kind kind) const {
        std::vector<Request> out;
        for (const auto& request : requests)
            if (request.kind == kind)
                out.push_back(request);
        return out;
    }
    /// The kinds of the requests, in order: "status", "stop <session>" ("stop " for none), "apply <session>".
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (const auto& request : requests) {
            switch (request.kind) {
                case Kind::status:
                    out.push_back("status");
                    break;
                case Kind::stop:
                    out.push_back("stop " + request.session);
                    break;
                case Kind::apply:
                    out.push_back("apply " + request.session);
                    break;
            }
        }
        return out;
    }

    /// What the daemon holds and reports when no status is scripted.
    LidRemoteStatus daemon;
    std::vector<Request> requests;
    /// Requests sent and not yet answered, and the most there ever were at once.
    int inFlight = 0;
    int mostInFlight = 0;

  private:
    std::optional<Answer> next(Kind kind) {
        auto& queue = scripted_[kind];
        if (!queue.empty()) {
            Answer answer = std::move(queue.front());
            queue.pop_front();
            return answer;
        }
        if (auto found = always_.find(kind); found != always_.end())
            return found->second;
        return std::nullopt;
    }

    /// Waits for the answer's delay; throws its failure.
    static runtime::Task<void> deliver(ScriptedLidPowerClient* self, std::optional<Answer> answer) {
        struct InFlight {
            int& count;
            InFlight(int& c, int& most) : count(c) { most = std::max(most, ++count); }
            ~InFlight() { --count; }
        } flight(self->inFlight, self->mostInFlight);
        if (answer && answer->delay > 0)
            co_await runtime::sleepFor(answer->delay);
        if (answer && answer->failure)
            throw LidPowerClientError(*answer->failure);
        if (answer && answer->error)
            std::rethrow_exception(answer->error);
    }

    static runtime::Task<LidRemoteStatus> runStatus(ScriptedLidPowerClient* self) {
        self->requests.push_back({Kind::status, {}, std::nullopt});
        auto answer = self->next(Kind::status);
        co_await deliver(self, answer);
        if (answer && answer->status)
            co_return *answer->status;
        co_return self->daemon;
    }

    static runtime::Task<void> runStop(ScriptedLidPowerClient* self, std::string session) {
        self->requests.push_back({Kind::stop, session, std::nullopt});
        auto answer = self->next(Kind::stop);
        co_await deliver(self, answer);
        LidRemoteStatus& daemon = self->daemon;
        if (!daemon.activeID.empty() && daemon.activeID != session)
            throw LidPowerClientError(std::string(LidReasonCode::busy));
        daemon.activeID.clear();
        daemon.cleanupPending = false;
    }

    static runtime::Task<void> runApply(ScriptedLidPowerClient* self, LidLease lease) {
        const std::string session = lease.sessionID.toString();
        self->requests.push_back({Kind::apply, session, lease});
        auto answer = self->next(Kind::apply);
        co_await deliver(self, answer);
        LidRemoteStatus& daemon = self->daemon;
        if (!daemon.activeID.empty() && daemon.activeID != session)
            throw LidPowerClientError(std::string(LidReasonCode::busy));
        daemon.activeID = session;
        daemon.stoppedID.clear();
        daemon.reason.clear();
        daemon.cleanupPending = false;
    }

    std::map<Kind, std::deque<Answer>> scripted_;
    std::map<Kind, Answer> always_;
};

}  // namespace zavrino::testing
