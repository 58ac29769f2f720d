#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>

namespace zavrino {

/// One unit of work for `HelperPower::perform`: the three that clients ask for (apply a lease, stop a
/// lease, report status), each with the function its reply goes to, and the two of the daemon's own
/// (start-up recovery, the periodic maintenance), which reply nothing. Each reply function is called
/// exactly once, from inside the operation, unless the operation never gets its turn. A client's
/// operation carries the user whose process asked for it.
struct PowerOperation {
    /// Empty on success, else the reason text.
    using TextReply = std::function<void(const std::string& reason)>;
    /// Active session, stopped session (each empty for none), cleanup pending, last stop reason.
    using StatusReply =
        std::function<void(const std::string& activeSession, const std::string& stoppedSession,
                           bool cleanupPending, const std::string& lastStopReason)>;

    struct Apply {
        /// The lease's JSON as received.
        std::string lease;
        std::uint32_t caller;
        TextReply reply;
    };
    struct Stop {
        /// A session identifier as received; empty for none.
        std::string session;
        std::uint32_t caller;
        TextReply reply;
    };
    struct Status {
        std::uint32_t caller;
        StatusReply reply;
    };
    /// The daemon is being stopped: any held lease ends and an owed restore is made at once.
    struct Release {};
    struct Recover {};
    struct Maintain {};

    std::variant<Apply, Stop, Status, Recover, Maintain, Release> kind;

    static PowerOperation apply(std::uint32_t caller, std::string lease, TextReply reply) {
        return {Apply{std::move(lease), caller, std::move(reply)}};
    }
    static PowerOperation stop(std::uint32_t caller, std::string session, TextReply reply) {
        return {Stop{std::move(session), caller, std::move(reply)}};
    }
    static PowerOperation status(std::uint32_t caller, StatusReply reply) {
        return {Status{caller, std::move(reply)}};
    }
    static PowerOperation recover() { return {Recover{}}; }
    static PowerOperation maintain() { return {Maintain{}}; }
    static PowerOperation release() { return {Release{}}; }
};

}  // namespace zavrino
