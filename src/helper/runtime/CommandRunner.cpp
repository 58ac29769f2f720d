/*
 * Runs one command to its end by giving a `ChildProcess` a fixed environment and a deadline, then
 * turns the outcome into a `CommandResult`; running out of time becomes a `CommandError`, and
 * other failures pass through as thrown.
 */
#include "helper/runtime/CommandRunner.hpp"

#include <unistd.h>

#include "helper/runtime/ChildProcess.hpp"
#include "helper/runtime/CommandError.hpp"
#include "helper/runtime/ContinuousDeadline.hpp"

namespace zavrino {

const std::vector<std::string>& CommandRunner::environment() {
    // Built once, on first use; initialisation of a local static is thread-safe, so concurrent
    // runs can share it.
    static const std::vector<std::string> fixed{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"};
    return fixed;
}

CommandResult CommandRunner::run(const std::string& executable, const std::vector<std::string>& arguments,
                                 double timeout, std::size_t outputLimit, std::size_t errorLimit,
                                 const CancellationToken& cancellation) const {
    cancellation.throwIfCancelled();
    // The deadline counts from before the start, so a slow start is part of the command's time.
    const ContinuousDeadline deadline = ContinuousDeadline::after(timeout);
    ChildProcess child({
        .executable = executable,
        .arguments = arguments,
        .environment = environment(),
        .outputLimit = outputLimit,
        .errorLimit = errorLimit,
        .gracePeriod = gracePeriod,
    });
    std::optional<ChildProcess::Outcome> outcome = child.collect(deadline, cancellation);
    // None means the deadline passed, and `collect` has already reaped the child by then.
    if (!outcome)
        throw CommandError(CommandError::Code::timedOut);
    // A cancel can fire after the last check inside `collect`; it still wins over the finished
    // result.
    cancellation.throwIfCancelled();
    // Under `CommandSpawner`, `getpid()` gives the spawner's process ID, not its maker's.
    return CommandResult{
        .processID = outcome->processID,
        .parentProcessID = ::getpid(),
        .succeeded = outcome->termination.succeeded(),
        .termination = outcome->termination.text(),
        .standardOutput = std::move(outcome->standardOutput),
        .standardError = std::move(outcome->standardError),
    };
}

}  // namespace zavrino
