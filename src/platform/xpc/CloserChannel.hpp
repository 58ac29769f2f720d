#pragma once

#include <cstdint>

#include "foundation/FileDescriptor.hpp"

namespace zavrino::platform {

/// What the socket closers, the process that starts them and the listener's side tell each other over
/// a sequenced-packet pair of their own: a message of a fixed size, and beside it at most one
/// descriptor, only where a closing process cannot take a socket out of the listener's process by its
/// number.
class CloserChannel {
  public:
    enum class Kind : std::uint32_t {
        /// To the process that starts them: start `user`'s closing process on the end of its pair
        /// numbered `fd` here (or passed beside it).
        start = 1,
        /// From it: the closing process on `fd` runs, or, with `error`, could not be started.
        started,
        /// To a closing process: take socket `fd`, of its own user's, or of `user`'s as a guest.
        offer,
        offerAsGuest,
        /// The same, with the socket passed beside it.
        pass,
        passAsGuest,
        /// From it: it took `fd`, or, with `error`, could not.
        taken,
        refused,
        /// To it: this side's copy of `fd`, which it took, is closed: its own is the last.
        confirm,
        /// From it: it holds nothing and ends.
        ending,
    };

    struct Message {
        Kind kind = Kind::start;
        std::int32_t fd = -1;
        std::int32_t error = 0;
        std::uint32_t user = 0;
    };

    /// Sends `message` on `channel` without waiting, with `passed` beside it unless it is -1; 0 or the
    /// errno it failed with.
    static int send(int channel, const Message& message, int passed = -1);

    /// Takes the next message on `channel`, and into `passed` a descriptor that came beside it: 1 when
    /// one came, 0 when none waits (never while `wait`), -1 when the other end has gone and nothing it
    /// sent is left, or the channel failed. A descriptor that came where none was asked for is closed.
    static int receive(int channel, Message& message, FileDescriptor* passed = nullptr, bool wait = false);
};

}  // namespace zavrino::platform
