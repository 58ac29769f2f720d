#pragma once

namespace zavrino::runtime {

/// Whether the task running on this thread has been cancelled; false outside any task.
bool isCancelled() noexcept;

/// Throws `CancellationError` when the task running on this thread has been cancelled.
void checkCancellation();

}  // namespace zavrino::runtime
