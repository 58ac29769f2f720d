/*
 * Maps one small property file onto a reading and writes it back. A read checks the folder, then
 * the file's type, then its text, and the first check that fails decides the state. Nothing is
 * cached, so each read sees the file as it is then; on a new machine createRootDomain comes before
 * the first write.
 */
#include "platform/simulated/SimulatedSleepSetting.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include "foundation/FileSystem.hpp"

namespace zavrino {

namespace fs = std::filesystem;

namespace {

// Far more than "false\n"; anything larger is not a Boolean and is not read into memory.
constexpr std::size_t maxPropertyBytes = 64;

}  // namespace

SimulatedSleepSetting::SimulatedSleepSetting(fs::path machine) : machine_(std::move(machine)) {}

SimulatedSleepSetting::SimulatedSleepSetting(const platform::Paths& paths)
    : SimulatedSleepSetting(paths.simulatedMachine()) {}

fs::path SimulatedSleepSetting::rootDomain() const {
    return machine_ / "iokit" / "IOPMrootDomain";
}

fs::path SimulatedSleepSetting::property() const {
    return rootDomain() / "SleepDisabled";
}

SimulatedSleepSetting::Reading SimulatedSleepSetting::read() const {
    std::error_code error;
    if (!fs::is_directory(rootDomain(), error))
        return {State::rootDomainUnavailable, false};
    // The status is taken without following links, so a symbolic link counts as invalidType even
    // when its target holds "true".
    const fs::file_status status = fs::symlink_status(property(), error);
    if (status.type() == fs::file_type::not_found)
        return {State::propertyUnavailable, false};
    if (status.type() != fs::file_type::regular)
        return {State::invalidType, false};
    std::string content;
    try {
        content = platform::readFile(property(), maxPropertyBytes);
    } catch (const platform::FileError& failure) {
        // The file can vanish between the status check above and this read; that is still a
        // missing property.
        if (failure.isNotFound())
            return {State::propertyUnavailable, false};
        return {failure.code() == EFBIG ? State::invalidType : State::propertyUnavailable, false};
    }
    // One newline is dropped, not several: "true\n" reads as true, while "true\n\n" leaves
    // "true\n" and ends as invalidType.
    if (!content.empty() && content.back() == '\n')
        content.pop_back();
    if (content == "true")
        return {State::value, true};
    if (content == "false")
        return {State::value, false};
    return {State::invalidType, false};
}

void SimulatedSleepSetting::write(bool sleepDisabled) const {
    writeRaw(sleepDisabled ? "true\n" : "false\n");
}

void SimulatedSleepSetting::writeRaw(std::string_view content) const {
    platform::atomicWrite(property(), content, 0644);
}

void SimulatedSleepSetting::createRootDomain() const {
    platform::createDirectories(rootDomain(), 0755);
}

}  // namespace zavrino
