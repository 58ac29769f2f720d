// What one call costs the caller in wake-ups: a listener in this process answers at once, and a caller
// on this thread makes whole calls over the socket as the application does (request, challenge, reply),
// one after another.
//
//   xpc_call_wakeups_bench [calls]
//
// Reports the caller's voluntary context switches per call (each is a wake-up: the caller waits in poll
// twice a call, for the challenge and for the reply), where the listener refuses passed descriptors and
// where it takes them as a kernel before Linux 6.16 would, each against a target of at most 2.2; exits
// non-zero when either is over it. The mean of `calls` calls (default 2000).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Targets.hpp"
#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Logger.hpp"
#include "platform/xpc/XpcListener.hpp"
#include "platform/xpc/XpcMessage.hpp"
#include "platform/xpc/XpcSocket.hpp"

namespace {

using namespace zavrino;
using namespace zavrino::platform;

const std::string kService = "com.quillmarsh.zavrino.bench";

long voluntarySwitches() {
    std::ifstream status("/proc/thread-self/status");
    const std::string field = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(field.size()));
    }
    return -1;
}

/// Wake-ups per call, or a negative number when a call failed.
double wakeUpsPerCall(const Paths& paths, int calls) {
    XpcListener listener(paths, kService, Logger("bench", "xpc"));
    listener.setHandler([](XpcRequest request, XpcReplyHandle reply) { reply.send({request.method}); });
    listener.resume();
    const std::string request = encodeXpcRequest({"m", {}});
    const auto path = xpc::socketPath(paths, kService);
    const auto call = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answered = xpc::passCredentials(fd) &&
                              xpc::connectBy(fd, path, xpc::now() + 5) == xpc::Connecting::connected &&
                              xpc::exchange(fd, request, xpc::now() + 5).has_value();
        ::close(fd);
        return answered;
    };
    // The listener's first turns, out of the count.
    for (int i = 0; i < 20; ++i)
        call();
    const long before = voluntarySwitches();
    for (int i = 0; i < calls; ++i) {
        if (!call())
            return -1;
    }
    return static_cast<double>(voluntarySwitches() - before) / calls;
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    constexpr double kTarget = 2.2;
    testing::TempDir root;
    const Paths paths = Paths::simulated(root.path());
    bench::Targets targets;
    const auto report = [&](const char* where, double perCall) {
        if (perCall < 0)
            std::printf("xpc call wake-ups of the caller per call %s: a call failed: %s\n", where,
                        targets.verdict(false));
        else
            std::printf("xpc call wake-ups of the caller per call %s: %.2f (target at most %.1f): %s\n",
                        where, perCall, kTarget, targets.verdict(perCall <= kTarget));
    };
    if (XpcListener::refusesPassedDescriptors(paths))
        report("where passed descriptors are refused", wakeUpsPerCall(paths, calls));
    else
        std::printf(
            "xpc call wake-ups: this kernel cannot refuse passed descriptors (it takes Linux 6.16)\n");
    createDirectories(paths.simulatedMachine() / "xpc", 0755);
    atomicWrite(paths.simulatedMachine() / "xpc" / "accept-passed-descriptors", "", 0644);
    report("where they are taken", wakeUpsPerCall(paths, calls));
    return targets.exitStatus();
}
