#pragma once

#include <functional>

#include "runtime/Error.hpp"

namespace zavrino::platform {

/// What the software-update framework asks of the application while it installs an update.
/// Called on the main thread.
class SoftwareUpdateDelegate {
  public:
    virtual ~SoftwareUpdateDelegate() = default;

    /// The update is ready and the framework would now install it and relaunch the application.
    /// Answering true postpones that until the application invokes `installAndRelaunch` (at most once;
    /// it may never be invoked); false lets the framework go on at once.
    virtual bool shouldPostponeRelaunch(std::function<void()> installAndRelaunch) = 0;
    /// The application is about to be relaunched into the update.
    virtual void willRelaunch() = 0;
    /// The update was abandoned; a postponed `installAndRelaunch` will do nothing any more.
    virtual void didAbort(const Error& error) = 0;
};

}  // namespace zavrino::platform
