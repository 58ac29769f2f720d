#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace zavrino::platform {

/// Threads that run the blocking exchanges of the application's end of the XPC stand-in, kept and used
/// again: a call takes a thread that waits for work, and only when every one is busy does it start
/// another. So calls never wait for each other, and a steady flow of calls starts no thread of its own.
/// The threads are detached: once this goes away, the waiting ones end, and a busy one ends after its
/// call (a call always ends by its time limit). Thread-safe; calls must not throw.
class XpcCallThreads {
  public:
    XpcCallThreads();
    ~XpcCallThreads();
    XpcCallThreads(const XpcCallThreads&) = delete;
    XpcCallThreads& operator=(const XpcCallThreads&) = delete;

    void run(std::function<void()> call);

    /// Threads there are, and of them those waiting for a call.
    std::size_t threads() const;
    std::size_t waiting() const;

  private:
    struct State;
    static void work(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace zavrino::platform
