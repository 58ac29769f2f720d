/*
 * Creates one shared state and passes it to each token, so a cancel also reaches tokens handed out
 * earlier.
 */
#include "helper/runtime/CancellationSource.hpp"

#include "helper/runtime/CancellationState.hpp"

namespace zavrino {

CancellationSource::CancellationSource() : state_(std::make_shared<CancellationState>()) {}

CancellationToken CancellationSource::token() const {
    return CancellationToken(state_);
}

void CancellationSource::cancel() {
    state_->cancel();
}

bool CancellationSource::isCancelled() const {
    return state_->isCancelled();
}

}  // namespace zavrino
