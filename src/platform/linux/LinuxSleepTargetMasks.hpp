#pragma once

#include <set>
#include <string>

#include "platform/linux/DBusAddress.hpp"
#include "platform/linux/LinuxSleepSetting.hpp"

namespace zavrino::platform {

/// Which of systemd's sleep targets are masked now, as any user may read it over the system bus
/// (org.freedesktop.systemd1.Manager.GetUnitFileState). The lid helper masks them all while it keeps sleep
/// off and unmasks them when it restores; with none of them masked there is nothing left for it to restore,
/// whether or not it can still be asked, once no mask it asked systemd for can still be made
/// (`kLateMaskSeconds`).
///
/// Not thread-safe; each reading opens its own connection and blocks for at most the call time-out per
/// bus call.
class LinuxSleepTargetMasks {
  public:
    /// How long after the lid helper asked systemd to mask the targets a mask may still be made while
    /// systemd answers other calls: systemd may act on a call well after the lid helper stopped waiting for
    /// it. A systemd busy for longer answers a reading only once it made the masks it was asked for.
    static constexpr double kLateMaskSeconds = LinuxSleepSetting::kMaskingSeconds;

    explicit LinuxSleepTargetMasks(DBusAddress systemBus = DBusAddress::system(),
                                   double callTimeoutSeconds = 3);

    /// The sleep targets whose unit-file state is "masked" or "masked-runtime". Throws `DBusError` when
    /// systemd cannot be asked or does not know a target.
    std::set<std::string> masked() const;

  private:
    DBusAddress systemBus_;
    double callTimeoutSeconds_;
};

}  // namespace zavrino::platform
