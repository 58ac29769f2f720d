#pragma once

#include <sys/wait.h>
#include <unistd.h>

namespace zavrino::testing {

/// A child process that waits until it is told to end; ending reaps it, so its pid is gone afterwards.
class WaitingChild {
  public:
    WaitingChild() {
        int gate[2];
        if (::pipe(gate) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(gate[1]);
            char byte;
            (void)!::read(gate[0], &byte, 1);
            ::_exit(0);
        }
        ::close(gate[0]);
        gate_ = gate[1];
    }
    ~WaitingChild() { end(); }
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;

    /// The child's pid; not positive when it could not be started.
    pid_t pid() const { return pid_; }

    void end() {
        if (gate_ >= 0)
            ::close(gate_);
        gate_ = -1;
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

  private:
    pid_t pid_ = -1;
    int gate_ = -1;
};

}  // namespace zavrino::testing
