// A client of the daemon as a program of its own, for the tests that need a client process whose
// signature they choose: the tests copy it and sign the copy (or leave it unsigned).
//   zavrino-helper-e2e-client <platform-root> apply <lease-body>
// Prints the reply and exits 0; exits 3 with the transport's description when no reply came.
#include <cstdio>
#include <exception>
#include <string>

#include "LidHelperTestClient.hpp"

int main(int argc, char** argv) {
    using namespace zavrino;
    if (argc != 4 || std::string(argv[2]) != "apply") {
        std::fprintf(stderr, "usage: zavrino-helper-e2e-client <platform-root> apply <lease-body>\n");
        return 2;
    }
    try {
        const testing::LidHelperTestClient client(platform::Paths::simulated(argv[1]));
        std::printf("%s\n", client.applyLease(argv[3]).c_str());
        return 0;
    } catch (const platform::XpcError& error) {
        std::printf("no reply: %s\n", error.what());
        return 3;
    } catch (const std::exception& error) {
        std::printf("failed: %s\n", error.what());
        return 1;
    }
}
