#pragma once

#include <chrono>
#include <thread>

namespace zavrino::testing {

/// Polls `condition` every few milliseconds until it holds or `seconds` have passed; answers whether it
/// held. For waiting on another process's observable state (a file, a socket, a reply), never on time.
template <class Condition>
bool eventually(Condition condition, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace zavrino::testing
