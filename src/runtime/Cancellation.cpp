/*
 * Both calls go through the current thread's TaskContext; where there is none, checkCancellation
 * returns without throwing.
 */
#include "runtime/Cancellation.hpp"

#include "runtime/CancellationError.hpp"
#include "runtime/TaskContext.hpp"

namespace zavrino::runtime {

bool isCancelled() noexcept {
    TaskContext* context = TaskContext::current();
    return context && context->isCancelled();
}

void checkCancellation() {
    if (isCancelled())
        throw CancellationError();
}

}  // namespace zavrino::runtime
