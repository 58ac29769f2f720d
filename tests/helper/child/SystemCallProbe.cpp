// A program the tests run as the daemon is run, to see what its system-call filter leaves a process. It
// prints what pidfd_getfd answers when given no descriptor at all (EBADF where the filter lets the call
// through), then the lines of its own status that tell whether a filter binds it.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

int main() {
    const long answer = ::syscall(SYS_pidfd_getfd, -1, -1, 0);
    const char* error = answer < 0 ? ::strerrorname_np(errno) : "no error";
    std::cout << "pidfd_getfd: " << (error != nullptr ? error : "an unnamed error") << "\n";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("NoNewPrivs:") || line.starts_with("Seccomp:"))
            std::cout << line << "\n";
    }
    return 0;
}
