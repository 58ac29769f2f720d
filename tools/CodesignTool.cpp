// zavrino-codesign: the simulated machine's code-signing tool, used by the build.
//   zavrino-codesign keygen <private-key.pem> <anchor.pem>
//   zavrino-codesign sign <private-key.pem> <identifier> <team> <executable>
//   zavrino-codesign verify <anchor.pem> <requirement> <executable>
#include <cstdio>
#include <string>

#include "platform/xpc/CodeSigning.hpp"

// Exits with 0 when the command is done, 1 when it throws zavrino::Error, and 2 when no command
// matches. `argc` counts the program's name too, so "keygen" with its two files makes 4.
int main(int argc, char** argv) {
    using zavrino::platform::CodeSigning;
    std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "keygen" && argc == 4) {
            CodeSigning::generateKey(argv[2], argv[3]);
            return 0;
        }
        if (command == "sign" && argc == 6) {
            // The order differs from the command line's: the executable goes first and the private
            // key last.
            CodeSigning::sign(argv[5], argv[3], argv[4], argv[2]);
            return 0;
        }
        if (command == "verify" && argc == 5) {
            // A zavrino::Error thrown here skips "valid" and leads to exit status 1.
            CodeSigning(argv[2]).check(argv[4], std::string(argv[3]));
            std::puts("valid");
            return 0;
        }
    } catch (const zavrino::Error& error) {
        std::fprintf(stderr, "zavrino-codesign: %s\n", error.what());
        return 1;
    }
    // A known command with the wrong number of arguments also ends up here.
    std::fprintf(stderr,
                 "usage: zavrino-codesign keygen <private-key.pem> <anchor.pem>\n"
                 "       zavrino-codesign sign <private-key.pem> <identifier> <team> <executable>\n"
                 "       zavrino-codesign verify <anchor.pem> <requirement> <executable>\n");
    return 2;
}
