// The maintenance tick runs every 5 s for the life of the machine. This driver holds a lease and
// runs idle ticks (nothing fires, sleep still disabled) against an in-memory machine, so that
// callgrind can count what one tick costs:
//
//   lid_power_engine_tick_bench <ticks>
//
// Run it with 0 and with many ticks; the difference in instructions divided by the ticks is the cost
// of one tick.
#include <cstdlib>
#include <iostream>
#include <memory>

#include "helper/LidPowerEngine.hpp"

namespace {

using namespace zavrino;

class InMemoryMachine final : public LidPowerSystem {
  public:
    bool readSleepDisabled() override { return sleepDisabled_; }
    void setSleepDisabled(bool target) override { sleepDisabled_ = target; }
    bool ownershipMarkerExists() override { return marker_; }
    void createOwnershipMarker() override { marker_ = true; }
    void removeOwnershipMarker() override { marker_ = false; }

  private:
    bool sleepDisabled_ = false;
    bool marker_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const long ticks = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
    double now = 1000;
    LidPowerEngine engine(
        std::make_unique<InMemoryMachine>(), [&now] { return now; }, [] {});

    LidLease lease;
    lease.sessionID = Uuid::random();
    lease.continuousDeadline = 1e12;
    lease.absoluteDeadline = Date::fromReferenceSeconds(1e12);
    lease.lowBatteryThreshold = 20;
    lease.thermalProtection = true;
    lease.stopOnBattery = true;
    const PowerEnvironment environment{false, 80, 0};
    const Date date = Date::fromReferenceSeconds(800'000'000);
    engine.apply(lease, now, date, environment);

    for (long i = 0; i < ticks; ++i)
        engine.tick(now, date, environment);  // within the renewal time: every rule is checked

    if (!engine.lease()) {
        std::cerr << "the lease ended\n";
        return 1;
    }
    return 0;
}
