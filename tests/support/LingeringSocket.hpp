#pragma once

namespace zavrino::testing {

/// A TCP socket over loopback whose last close waits: its send queue is full, its peer (a socket of this
/// object's) never reads, and it lingers the seconds given when it is closed. Passed to another process
/// and closed here, it makes whoever closes the last reference wait, until the linger ends or this
/// object (and with it the peer) goes away.
class LingeringSocket {
  public:
    /// Throws std::runtime_error when it cannot be made.
    explicit LingeringSocket(int seconds);
    ~LingeringSocket();
    LingeringSocket(const LingeringSocket&) = delete;
    LingeringSocket& operator=(const LingeringSocket&) = delete;

    /// The lingering socket while this object holds it; -1 once closed.
    int descriptor() const { return fd_; }
    /// Closes this object's reference to the lingering socket (the peer stays).
    void close();

  private:
    void closeAll();

    int listening_ = -1;
    int peer_ = -1;
    int fd_ = -1;
};

}  // namespace zavrino::testing
