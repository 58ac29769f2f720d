// zavrino-update-key: makes the update key of a build, used by the build.
//   zavrino-update-key <private-key> <public-key>
// The public half goes into the application's information property list; zavrino-machine signs the
// updates it offers with the private half.
#include <cstdio>

#include "platform/simulated/SimulatedUpdateOffers.hpp"
#include "runtime/Error.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zavrino-update-key <private-key> <public-key>\n");
        return 2;
    }
    try {
        zavrino::platform::SimulatedUpdateOffers::generateKey(argv[1], argv[2]);
    } catch (const zavrino::Error& error) {
        std::fprintf(stderr, "zavrino-update-key: %s\n", error.what());
        return 1;
    }
    return 0;
}
