#pragma once

namespace zavrino::runtime::testing {

/// A value that counts how many copies of it are alive; passed by value into coroutines, it shows
/// whether their frames (and the parameters copied into them) are all destroyed.
class LiveCounter {
  public:
    static inline int live = 0;
    LiveCounter() { ++live; }
    LiveCounter(const LiveCounter&) { ++live; }
    LiveCounter(LiveCounter&&) noexcept { ++live; }
    LiveCounter& operator=(const LiveCounter&) = default;
    LiveCounter& operator=(LiveCounter&&) = default;
    ~LiveCounter() { --live; }
};

}  // namespace zavrino::runtime::testing
