/*
 * Runs one recovery on a background thread, then alternates a wait with a maintenance operation
 * until the token is cancelled.
 */
#include "helper/MaintenanceLoop.hpp"

#include <exception>

namespace zavrino {

// The thread is initialised last because `loop()` starts at once and uses the members declared
// before it.
MaintenanceLoop::MaintenanceLoop(HelperPower& power, Wait wait)
    : power_(power), wait_(std::move(wait)), thread_([this] { loop(); }) {}

MaintenanceLoop::~MaintenanceLoop() {
    cancellation_.cancel();
    thread_.join();
}

void MaintenanceLoop::continuousWait(double seconds, const CancellationToken& cancellation) {
    cancellation.waitFor(seconds);
}

void MaintenanceLoop::loop() {
    const CancellationToken token = cancellation_.token();
    try {
        power_.perform(PowerOperation::recover(), token);
    } catch (const std::exception&) {
        // Only a cancelled turn fails, and then the loop ends below.
    }
    while (!token.isCancelled()) {
        try {
            wait_(kPeriod, token);
        } catch (const std::exception&) {
            // An exception from the wait ends the thread, whatever its type.
            return;
        }
        // A failed maintenance turn is dropped, and the next one comes a period later.
        try {
            power_.perform(PowerOperation::maintain(), token);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace zavrino
