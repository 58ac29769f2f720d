#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <signal.h>

class QSocketNotifier;

namespace zavrino::platform {

/// Turns POSIX signals into calls on the Qt event loop of the thread that creates it. The signal
/// handler only writes the signal number into a non-blocking self-pipe (async-signal-safe); the loop
/// reads the pipe and calls `handler` for each signal, in arrival order. A signal that arrives while
/// the pipe is full is dropped (the pipe holds thousands).
///
/// Signal handlers belong to the whole process, so at most one notifier may exist at a time (a second
/// throws std::logic_error); the handlers it replaced are restored when it goes.
class QtSignalNotifier {
  public:
    /// Throws std::system_error when the pipe or a handler cannot be set up.
    QtSignalNotifier(std::vector<int> signalNumbers, std::function<void(int)> handler);
    ~QtSignalNotifier();
    QtSignalNotifier(const QtSignalNotifier&) = delete;
    QtSignalNotifier& operator=(const QtSignalNotifier&) = delete;

  private:
    void drain();

    std::vector<int> signals_;
    std::vector<struct sigaction> previous_;
    std::function<void(int)> handler_;
    int readFd_ = -1;
    int writeFd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace zavrino::platform
