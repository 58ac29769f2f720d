/*
 * Awaits the task inside a try block, so its exception, CancellationError included, becomes the
 * returned value.
 */
#include "runtime/FailureOf.hpp"

#include <utility>

namespace zavrino::runtime {

Task<std::exception_ptr> failureOf(Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

}  // namespace zavrino::runtime
