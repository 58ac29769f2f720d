#include "SimulatedMachine.hpp"

#include "foundation/FileSystem.hpp"

namespace zavrino::testing {

SimulatedMachine::SimulatedMachine() {
    const SimulatedPmset standIn = pmset();
    platform::createDirectories(standIn.executable().parent_path(), 0755);
    // A copy, not a link: the stand-in finds its machine from its own location.
    std::filesystem::copy_file(builtPmset(), standIn.executable());
    const SimulatedSleepSetting setting = sleepSetting();
    setting.createRootDomain();
    setting.write(false);
}

std::filesystem::path SimulatedMachine::builtPmset() {
    return ZAVRINO_PMSET_STAND_IN;
}

}  // namespace zavrino::testing
