#pragma once

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "platform/SleepSettingReading.hpp"
#include "platform/linux/DBusAddress.hpp"
#include "platform/linux/DBusConnection.hpp"

namespace zavrino::platform {

/// The system-wide sleep setting of this Linux system. Sleep is disabled while every sleep target of
/// systemd is masked, so that nothing can suspend the machine, a closed lid included; the setting is
/// read back from systemd (org.freedesktop.systemd1.Manager.GetUnitFileState: "masked" or
/// "masked-runtime").
///
/// The writer masks at runtime only (/run: for this boot), and keeps a record of the targets it masked
/// itself, so that a restore unmasks exactly those and never a mask somebody else made, before or since.
/// A target that somebody else masked counts as masked but is never recorded nor unmasked. The record
/// names only targets of the fixed list (anything else in it is ignored); it is written before masking,
/// so a writer that dies half-way still knows what it owes, and lies on /run like the masks, so both end
/// with the boot. After a change the writer has systemd reload its units, which makes the change
/// effective. The outcome of a write is what the masks are: a reload slower than the call time-out does
/// not fail it, and a restore that is done is cleared from the record before the reload, so that it is
/// never repeated.
///
/// Masking needs root (or what the system's policy grants); reading needs nothing. Not thread-safe; each
/// call opens its own connection and blocks for at most its call time-out per bus call.
class LinuxSleepSetting {
  public:
    static constexpr std::array<std::string_view, 4> kTargets = {"sleep.target", "suspend.target",
                                                                 "hibernate.target", "hybrid-sleep.target"};
    static constexpr const char* kRecord = "/run/com.quillmarsh.zavrino.lid-helper/masked-sleep-targets";
    static constexpr const char* kSystemd = "org.freedesktop.systemd1";

    explicit LinuxSleepSetting(DBusAddress systemBus = DBusAddress::system(),
                               std::filesystem::path record = kRecord, double callTimeoutSeconds = 3);

    /// Never throws: no systemd on the bus is `rootDomainUnavailable`, a target systemd does not know
    /// `propertyUnavailable`, a reply that is not a state `invalidType`.
    SleepSettingReading read() const;

    /// true: masks every sleep target not masked yet and records them. false: unmasks the recorded
    /// targets and clears the record (nothing recorded: nothing to do). Throws `DBusError` or `FileError`;
    /// a failed mask keeps in the record what it may have masked.
    void write(bool sleepDisabled) const;

    /// The targets recorded as masked by this writer.
    std::set<std::string> recorded() const;

  private:
    void record(const std::set<std::string>& targets) const;
    /// "masked", "masked-runtime", "static", … Throws `DBusError`.
    std::string unitFileState(DBusConnection& bus, std::string_view target) const;
    /// Calls MaskUnitFiles or UnmaskUnitFiles for `targets` at runtime. Throws `DBusError`.
    void change(DBusConnection& bus, const char* method, const std::set<std::string>& targets) const;
    /// Has systemd reload its units, which makes a change of the masks effective. A reload that outlasts
    /// the call time-out is left to finish; any other failure throws `DBusError`.
    void reload(DBusConnection& bus) const;
    /// Those of `targets` that are masked now. Throws `DBusError`.
    std::set<std::string> stillMasked(DBusConnection& bus, const std::set<std::string>& targets) const;

    DBusAddress systemBus_;
    std::filesystem::path record_;
    double callTimeoutSeconds_;
};

}  // namespace zavrino::platform
