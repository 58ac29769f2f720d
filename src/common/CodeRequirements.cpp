#include "common/CodeRequirements.hpp"

namespace zavrino {

namespace {

constexpr char kHelperIdentifier[] = "com.quillmarsh.zavrino.lid-helper";

}  // namespace

const std::string& helperCodeRequirement() {
    // A function-local static is initialised exactly once, also when threads race to the first use.
    static const std::string requirement = std::string("anchor apple generic and identifier \"") +
                                           kHelperIdentifier +
                                           "\" and certificate leaf[subject.OU] = \"R8KD2MW7JH\"";
    return requirement;
}

}  // namespace zavrino
