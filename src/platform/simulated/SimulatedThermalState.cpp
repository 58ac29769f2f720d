/*
 * Keeps the thermal state in one text file that is parsed anew on each query. Nothing is cached,
 * so a write, a change notice and the next query meet only in that file.
 */
#include "platform/simulated/SimulatedThermalState.hpp"

#include <charconv>
#include <string>

#include "foundation/FileSystem.hpp"
#include "foundation/FileWatchThread.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

// Far more than any state number; anything larger is not a number and is not read into memory.
constexpr std::size_t maxFileBytes = 64;

}  // namespace

SimulatedThermalState::SimulatedThermalState(fs::path machine) : machine_(std::move(machine)) {}

SimulatedThermalState::SimulatedThermalState(const Paths& paths)
    : SimulatedThermalState(paths.simulatedMachine()) {}

fs::path SimulatedThermalState::file() const {
    return machine_ / "thermal-state";
}

std::int64_t SimulatedThermalState::thermalState() const {
    std::string content;
    try {
        content = readFile(file(), maxFileBytes);
    } catch (const FileError& failure) {
        return failure.isNotFound() ? nominal : unreadable;
    }
    if (!content.empty() && content.back() == '\n')
        content.pop_back();
    std::int64_t state = 0;
    const char* end = content.data() + content.size();
    // Parsing stops at the first character that does not fit, so it must have reached the end:
    // "3\n" gives 3, "3x" stops early, and "-1" parses but is refused for its sign. A number too
    // large for 64 bits sets the error.
    auto [stop, error] = std::from_chars(content.data(), end, state);
    if (content.empty() || error != std::errc() || stop != end || state < 0)
        return unreadable;
    return state;
}

std::unique_ptr<NoticeSubscription> SimulatedThermalState::watchChanges(std::function<void()> onChange) {
    // The notice carries no value; the receiver calls thermalState to learn the new one.
    return FileWatchThread::watchFile(file(), std::move(onChange));
}

void SimulatedThermalState::write(std::int64_t state) const {
    writeRaw(std::to_string(state) + "\n");
}

void SimulatedThermalState::writeRaw(std::string_view content) const {
    // The folder comes first, since the file is put in place inside it.
    createDirectories(machine_, 0755);
    atomicWrite(file(), content, 0644);
}

}  // namespace zavrino::platform
