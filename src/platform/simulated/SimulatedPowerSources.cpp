/*
 * Serves the power sources of the simulated machine from one JSON file that is read afresh for
 * each snapshot, so no state is cached between calls. Watching uses the same path, which lets a
 * caller be told of a change and then take a new snapshot. Writing a snapshot formats it as JSON
 * and goes through the raw write, which accepts any text, including text that a later snapshot
 * turns into none.
 */
#include "platform/simulated/SimulatedPowerSources.hpp"

#include "foundation/FileSystem.hpp"
#include "foundation/FileWatchThread.hpp"
#include "foundation/Json.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

// A machine has a handful of power sources; a file far larger than that is not read into memory.
constexpr std::size_t maxFileBytes = 1 << 20;

}  // namespace

SimulatedPowerSources::SimulatedPowerSources(fs::path machine) : machine_(std::move(machine)) {}

SimulatedPowerSources::SimulatedPowerSources(const Paths& paths)
    : SimulatedPowerSources(paths.simulatedMachine()) {}

fs::path SimulatedPowerSources::file() const {
    return machine_ / "power-sources.json";
}

std::optional<PowerSourcesSnapshot> SimulatedPowerSources::snapshot() const {
    json::Json document;
    try {
        document = json::parseObject(readFile(file(), maxFileBytes));
    } catch (const FileError&) {
        return std::nullopt;
    } catch (const json::DecodingError&) {
        return std::nullopt;
    }
    // From here on a snapshot is returned even if both keys are unusable: "{}" is a machine with
    // no providing type and no sources, which differs from none.
    PowerSourcesSnapshot snapshot;
    if (auto type = document.find("providingType"); type != document.end() && type->is_string())
        snapshot.providingType = type->get<std::string>();
    if (auto sources = document.find("sources"); sources != document.end() && sources->is_array())
        snapshot.descriptions.assign(sources->begin(), sources->end());
    return snapshot;
}

std::unique_ptr<NoticeSubscription> SimulatedPowerSources::watchChanges(std::function<void()> onChange) {
    return FileWatchThread::watchFile(file(), std::move(onChange));
}

void SimulatedPowerSources::write(const PowerSourcesSnapshot& snapshot) const {
    json::Json document = json::Json::object();
    if (snapshot.providingType)
        document["providingType"] = *snapshot.providingType;
    // Written even when the list is empty, unlike the providing type.
    document["sources"] = snapshot.descriptions;
    writeRaw(document.dump(2) + "\n");
}

void SimulatedPowerSources::writeRaw(std::string_view content) const {
    createDirectories(machine_, 0755);
    atomicWrite(file(), content, 0644);
}

}  // namespace zavrino::platform
