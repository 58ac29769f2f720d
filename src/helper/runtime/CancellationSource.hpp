#pragma once

#include <memory>

#include "helper/runtime/CancellationToken.hpp"

namespace zavrino {

class CancellationState;

/// The cancelling side: hands out tokens and cancels them all at once. Thread-safe; cancelling twice is
/// harmless.
class CancellationSource {
  public:
    /// Throws `std::system_error` when the descriptor behind the tokens cannot be created.
    CancellationSource();

    CancellationToken token() const;
    void cancel();
    bool isCancelled() const;

  private:
    std::shared_ptr<CancellationState> state_;
};

}  // namespace zavrino
