#pragma once

namespace zavrino {

/// The daemon's pause between two reads of the sleep setting while it verifies a change: 0.1 s of
/// continuous time (CLOCK_BOOTTIME, so a system sleep in between counts).
///
/// `wait()` blocks the calling thread; `cancel()` may be called from any thread: it ends a running
/// pause at once, and every pause after it fails at once. A cancelled pause throws
/// `runtime::CancellationError`. Other failures of the kernel's timers throw `platform::FileError`
/// with the failing call.
class VerificationWait {
  public:
    static constexpr double kSeconds = 0.1;

    VerificationWait();
    ~VerificationWait();
    VerificationWait(const VerificationWait&) = delete;
    VerificationWait& operator=(const VerificationWait&) = delete;

    void wait();
    void cancel();
    bool isCancelled() const;

  private:
    int timer_ = -1;
    int cancellation_ = -1;
};

}  // namespace zavrino
