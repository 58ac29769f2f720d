/*
 * Checks how LinuxThermalState reduces a folder of thermal zones to a single state. Each test
 * works in a temporary directory and passes a path inside it to the constructor, so the sensors of
 * the machine running the tests play no part. Where zones are needed, layOut writes them first,
 * and the result of thermalState() is then compared with a ThermalState constant.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "platform/linux/LinuxThermalState.hpp"

namespace zavrino::platform {
namespace {

namespace fs = std::filesystem;

// Both fields are text, as in the kernel's files, so a case can also hold a value that does not
// parse, such as "hot!". Temperatures are in thousandths of a degree Celsius: "90000" is 90
// degrees.
struct Trip {
    std::string type;
    std::string temperature;
};

struct Zone {
    /// "" leaves the zone without a readable temperature.
    std::string temperature;
    std::vector<Trip> trips;
};

// The temporary stream closes at the end of the statement, so the text is written out before the
// caller goes on. An existing file is replaced; a missing parent folder is not created.
void write(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text << "\n";
}

/// A folder laid out as /sys/class/thermal.
void layOut(const fs::path& folder, const std::vector<Zone>& zones) {
    fs::create_directories(folder);
    // Not every entry of the folder is a zone.
    fs::create_directories(folder / "cooling_device0");
    write(folder / "cooling_device0" / "cur_state", "3");
    for (std::size_t i = 0; i < zones.size(); ++i) {
        const fs::path zone = folder / ("thermal_zone" + std::to_string(i));
        fs::create_directories(zone);
        write(zone / "type", "x86_pkg_temp");
        // An empty temperature means no temp file at all, not an empty one.
        if (!zones[i].temperature.empty())
            write(zone / "temp", zones[i].temperature);
        for (std::size_t t = 0; t < zones[i].trips.size(); ++t) {
            write(zone / ("trip_point_" + std::to_string(t) + "_type"), zones[i].trips[t].type);
            write(zone / ("trip_point_" + std::to_string(t) + "_temp"), zones[i].trips[t].temperature);
        }
    }
}

// The steps lie apart so that one reading can fall between two of them: 65000 is past active but
// short of passive, and 91000 is past passive but short of hot.
const std::vector<Trip> kLaptopTrips = {
    {"active", "60000"}, {"passive", "90000"}, {"hot", "95000"}, {"critical", "100000"}};

TEST(LinuxThermalState, DerivesTheStateFromTheHottestZoneAgainstItsTripPoints) {
    struct Case {
        const char* name;
        std::vector<Zone> zones;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {"no zones at all", {}, ThermalState::nominal},
        {"below every trip", {{"45000", kLaptopTrips}}, ThermalState::nominal},
        {"an active trip (a fan) is no pressure", {{"65000", kLaptopTrips}}, ThermalState::nominal},
        {"just under the passive trip", {{"89999", kLaptopTrips}}, ThermalState::nominal},
        {"at the passive trip", {{"90000", kLaptopTrips}}, ThermalState::serious},
        {"at the hot trip", {{"95000", {{"hot", "95000"}, {"critical", "100000"}}}}, ThermalState::serious},
        {"at the critical trip", {{"100000", kLaptopTrips}}, ThermalState::critical},
        {"above the critical trip", {{"104500", kLaptopTrips}}, ThermalState::critical},
        {"the hottest of several zones",
         {{"40000", kLaptopTrips}, {"91000", kLaptopTrips}},
         ThermalState::serious},
        {"a zone without trips is nominal", {{"120000", {}}}, ThermalState::nominal},
        {"switched-off trips count for nothing",
         {{"20000", {{"critical", "0"}, {"passive", "-273000"}}}},
         ThermalState::nominal},
        {"a zone that cannot be read is left out",
         {{"", kLaptopTrips}, {"96000", kLaptopTrips}},
         ThermalState::serious},
        {"a temperature that is no number is unreadable", {{"n/a", kLaptopTrips}}, ThermalState::unreadable},
        {"only unreadable zones", {{"", kLaptopTrips}}, ThermalState::unreadable},
        {"a trip temperature that is no number is ignored",
         {{"99000", {{"critical", "hot!"}}}},
         ThermalState::nominal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        // Each case has its own directory, so zones of an earlier case cannot linger and count in
        // the next one.
        layOut(dir / "thermal", c.zones);
        EXPECT_EQ(LinuxThermalState(dir / "thermal").thermalState(), c.expected);
    }
}

TEST(LinuxThermalState, AMachineWithoutTheFolderIsNominal) {
    testing::TempDir dir;
    // The folder is never created. That reads as nominal, unlike a zone that exists but gives no
    // temperature, which reads as unreadable.
    EXPECT_EQ(LinuxThermalState(dir / "missing").thermalState(), ThermalState::nominal);
}

TEST(LinuxThermalState, ReadsAfreshOnEveryCall) {
    testing::TempDir dir;
    layOut(dir / "thermal", {{"50000", kLaptopTrips}});
    // One object serves both calls, so a reading kept from the first would fail the second
    // expectation.
    const LinuxThermalState thermal(dir / "thermal");
    EXPECT_EQ(thermal.thermalState(), ThermalState::nominal);
    write(dir / "thermal" / "thermal_zone0" / "temp", "100000");
    EXPECT_EQ(thermal.thermalState(), ThermalState::critical);
}

}  // namespace
}  // namespace zavrino::platform
