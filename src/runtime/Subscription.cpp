#include "runtime/Subscription.hpp"

#include <utility>

namespace zavrino::runtime {

Subscription::Subscription(Subscription&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        cancel();
        end_ = std::exchange(other.end_, nullptr);
    }
    return *this;
}

void Subscription::cancel() noexcept {
    if (auto end = std::exchange(end_, nullptr)) {
        try {
            end();
        } catch (...) {
            // Ending an observation only flips flags and removes entries; nothing to report.
        }
    }
}

}  // namespace zavrino::runtime
