/*
 * Races the shutdown against a watchdog thread. The calling thread ends serving and performs the
 * release while the other waits out the limit; a finished release cancels that wait, and a passed
 * limit calls `expire`. Options left empty get working defaults in the constructor, so `run` calls
 * them unchecked.
 */
#include "helper/HelperStop.hpp"

#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include "helper/ErrorDescription.hpp"
#include "helper/runtime/CancellationSource.hpp"
#include "runtime/CancellationError.hpp"

namespace zavrino {

namespace {

void sayUnwatched(const platform::Logger& logger, const std::exception& error) {
    logger.error("Cannot watch the stop's time (%{public}s): it goes on without its limit",
                 fullDescription(error));
}

}  // namespace

HelperStop::HelperStop(platform::Logger logger, Options options)
    : logger_(std::move(logger)), options_(std::move(options)) {
    if (!options_.start)
        options_.start = [](std::function<void()> work) { return std::thread(std::move(work)); };
    if (!options_.wait)
        options_.wait = [](double seconds, const CancellationToken& cancellation) {
            cancellation.waitFor(seconds);
        };
    // `_Exit` runs no destructors or exit handlers, so it ends the process even while the stopping
    // thread is still blocked.
    if (!options_.expire)
        options_.expire = [] { std::_Exit(EXIT_FAILURE); };
}

void HelperStop::run(const std::function<void()>& endServing, HelperPower& power) const {
    struct Watch {
        CancellationSource stopped;
        std::thread thread;
    };
    std::optional<Watch> watch;
    try {
        watch.emplace();
        // Started before `endServing`, so that time counts too: if serving takes 3 s to end, 6 s
        // of the 9 remain for the release.
        watch->thread = options_.start([token = watch->stopped.token(), wait = options_.wait,
                                        expire = options_.expire, logger = logger_] {
            try {
                wait(kLimit, token);
            } catch (const runtime::CancellationError&) {
                // Cancelled means the stop finished in time, so `expire` must not run.
                return;
            } catch (const std::exception& error) {
                sayUnwatched(logger, error);
                return;
            }
            logger.error("Stop took too long; the restore is left to the next start");
            expire();
        });
    } catch (const std::exception& error) {
        watch.reset();
        sayUnwatched(logger_, error);
    }
    endServing();
    try {
        power.perform(PowerOperation::release());
    } catch (const std::exception&) {
        // Only a cancelled turn fails, and nothing cancels this one.
    }
    logger_.notice("Stopped");
    if (watch) {
        // Cancel before joining: otherwise the join would last until the limit, and `expire` would
        // end a stop that had finished.
        watch->stopped.cancel();
        watch->thread.join();
    }
}

}  // namespace zavrino
