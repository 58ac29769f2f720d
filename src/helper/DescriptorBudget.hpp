#pragma once

#include <cstddef>

namespace zavrino {

/// The open descriptors the daemon keeps within: a budget below the limit it runs under, so that
/// whatever its callers do, a pmset run or a restore never fails for want of one; and the part of it
/// left to the listener's connections once the daemon's own descriptors and those of the calls it has
/// taken are set aside.
class DescriptorBudget {
  public:
    /// Descriptors the daemon holds besides its connections and the calls it has taken: the standard
    /// streams, its timers and wake-ups, a pmset run (its pipes, pidfd and timer), the state files it
    /// reads and writes, and the system bus on this Linux system; with room to spare.
    static constexpr std::size_t kOwnDescriptors = 32;

    /// Under the limit on open descriptors `limit`.
    explicit DescriptorBudget(std::size_t limit) : limit_(limit) {}
    /// Under this process's limit (its soft RLIMIT_NOFILE).
    static DescriptorBudget ofThisProcess();

    std::size_t limit() const { return limit_; }
    /// What the daemon holds at most: seven eighths of the limit.
    std::size_t total() const { return limit_ - limit_ / 8; }
    /// What the listener may hold; none is left under a tiny limit.
    std::size_t listener() const;

  private:
    std::size_t limit_;
};

}  // namespace zavrino
