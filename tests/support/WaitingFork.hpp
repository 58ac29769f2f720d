#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace zavrino::testing {

/// A child of the test process that does `setup`, tells so, and waits to be killed; ending it reaps it.
/// A `setup` that fails ends the child (`_exit`), which fails the test.
class WaitingFork {
  public:
    explicit WaitingFork(const std::function<void()>& setup) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            setup();
            const char byte = 1;
            [[maybe_unused]] const ssize_t ignored = ::write(ready[1], &byte, 1);
            while (true)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the child's setup failed";
        ::close(ready[0]);
    }
    ~WaitingFork() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    WaitingFork(const WaitingFork&) = delete;
    WaitingFork& operator=(const WaitingFork&) = delete;

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = 0;
};

}  // namespace zavrino::testing
