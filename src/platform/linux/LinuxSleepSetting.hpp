#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/SleepSettingReading.hpp"
#include "platform/linux/DBusAddress.hpp"
#include "platform/linux/DBusConnection.hpp"
#include "platform/linux/MaskLink.hpp"
#include "runtime/ContinuousClock.hpp"

namespace zavrino::platform {

/// The system-wide sleep setting of this Linux system. Sleep is disabled while every sleep target of
/// systemd is masked, so that nothing can suspend the machine, a closed lid included; the setting is
/// read back from systemd (org.freedesktop.systemd1.Manager.GetUnitFileState: "masked" or
/// "masked-runtime").
///
/// The writer masks at runtime only (/run: for this boot), and keeps a record of the masks it made
/// itself, so that a restore removes exactly those and never a mask somebody else made, before or
/// since. A runtime mask is systemd's link to /dev/null in its runtime unit folder; the record keeps
/// each target with the link's identity (MaskLink), and a restore unmasks a target only while its link
/// is still that one: a target unmasked and masked again by somebody else keeps its mask, and the
/// restore answers it. A target that somebody else masked first counts as masked but is never recorded
/// nor unmasked.
///
/// The record names only targets of the fixed list (anything else in it is ignored). A target is
/// recorded, by name alone and with when it was asked for, before it is masked, so a writer that dies
/// half-way still knows what it owes, and with its mask once that is made. systemd may make a mask well
/// after it was asked to: a mask call that got no answer stays owed by name, and whatever mask lands
/// there is the writer's own for as long as the record names the target so. An administrator's mask
/// made before the ask stays, as the writer never asks for a target that is masked already. A target
/// recorded by name alone whose mask is not there yet may still be masked while `kMaskingSeconds` have
/// not passed since it was asked for; after that, once systemd has answered (a busy systemd answers
/// only once it has done what it was asked before), nothing is owed for it any more.
///
/// When a target was asked for is continuous time (CLOCK_BOOTTIME), never the wall clock, so that a
/// clock step can neither make a late mask somebody else's nor keep a restore from being done; the
/// record lies on /run like the masks, so both end with the boot. Earlier writers recorded names alone,
/// dated by the record's modification time: such a target counts as masked by that writer if its mask
/// was made no later than `kMaskingSeconds` after the record, and a mask made later is somebody else's
/// and stays. A rewrite keeps the record's time and each target's own, so that none is made younger.
///
/// A restore is done only when every mask made here is gone and none may still be made: until then it
/// fails and keeps in the record what it still owes, with the identity of each mask it has seen, so
/// that a later restore removes what lands meanwhile.
///
/// After a change the writer has systemd reload its units, which makes the change effective. The
/// outcome of a write is what the masks are: a reload slower than the call time-out does not fail it,
/// and a restore that is done is cleared from the record before the reload, so that it is never
/// repeated.
///
/// Masking needs root (or what the system's policy grants); reading needs nothing. Not thread-safe; each
/// call opens its own connection and blocks for at most its call time-out per bus call.
class LinuxSleepSetting {
  public:
    static constexpr std::array<std::string_view, 4> kTargets = {"sleep.target", "suspend.target",
                                                                 "hibernate.target", "hybrid-sleep.target"};
    static constexpr const char* kRecord = "/run/com.quillmarsh.zavrino.lid-helper/masked-sleep-targets";
    static constexpr const char* kSystemd = "org.freedesktop.systemd1";
    /// Where systemd makes its runtime masks.
    static constexpr const char* kRuntimeUnits = "/run/systemd/system";
    /// Longest a mask may take to be made after the writer asked for it while systemd answers other
    /// calls meanwhile (as it does while it waits for a caller's authorisation).
    static constexpr std::int64_t kMaskingSeconds = 30;

    /// `clock` (the system's continuous clock when none) dates the asks.
    explicit LinuxSleepSetting(DBusAddress systemBus = DBusAddress::system(),
                               std::filesystem::path record = kRecord,
                               std::filesystem::path runtimeUnits = kRuntimeUnits,
                               double callTimeoutSeconds = 3,
                               std::shared_ptr<const runtime::ContinuousClock> clock = nullptr);

    /// Never throws: no systemd on the bus is `rootDomainUnavailable`, a target systemd does not know
    /// `propertyUnavailable`, a reply that is not a state `invalidType`.
    SleepSettingReading read() const;

    /// true: masks every sleep target not masked yet and records them; answers nothing. false: unmasks
    /// the recorded targets whose masks are still the ones it made, clears the record, and answers the
    /// recorded targets it left masked, since their masks are somebody else's now. Throws `DBusError` or
    /// `FileError`; a failed mask keeps in the record what it may have masked or may still mask, a
    /// failed unmask what is still its own. A restore that found nothing to fail on but is not done (a
    /// mask of its own still there, or one that may still be made) throws `Error`, naming those
    /// targets.
    std::set<std::string> write(bool sleepDisabled) const;

    /// The targets recorded as masked by this writer.
    std::set<std::string> recorded() const;

    /// `target`'s unit-file state: "masked", "masked-runtime", "static", … Throws `DBusError`.
    static std::string unitFileState(DBusConnection& bus, std::string_view target);
    /// Whether a unit-file state is a mask, of any kind.
    static bool isMasked(std::string_view state);

  private:
    /// One recorded target: its mask once seen; until then, when it was asked for.
    struct Entry {
        std::optional<MaskLink> mask;
        /// Nanoseconds of continuous time at the ask; none for a target that an earlier writer recorded
        /// by name alone, which the record's time dates.
        std::optional<std::int64_t> asked;

        bool operator==(const Entry&) const = default;
    };
    using Entries = std::map<std::string, Entry>;
    struct Record {
        Entries entries;
        /// When the record was first written, in nanoseconds since the epoch.
        std::int64_t written = 0;
    };

    Record readRecord() const;
    /// Writes `owed` with `owed.written` as its time, or removes the record when nothing is owed.
    void record(const Record& owed) const;
    std::filesystem::path link(const std::string& target) const;
    /// Now on the clock that dates the asks.
    std::int64_t continuousNow() const;
    /// Whether `now` is the mask recorded as `entry` in `record`.
    static bool madeHere(const MaskLink& now, const Entry& entry, const Record& record);
    /// Whether the mask asked for as `entry`, which is not there, may still be made.
    bool mayStillBeMade(const Entry& entry, const Record& record) const;
    /// Records with its mask each of `targets` that the writer just asked systemd to mask. Once systemd
    /// `answered` the call, drops those that are not masked, which it will not mask any more. Throws
    /// `DBusError` when systemd cannot say.
    void noteMasks(DBusConnection& bus, const std::set<std::string>& targets, bool answered,
                   Entries& entries) const;
    void disable(DBusConnection& bus, Record owed) const;
    std::set<std::string> restore(DBusConnection& bus, const Record& owed) const;

    /// Calls MaskUnitFiles or UnmaskUnitFiles for `targets` at runtime. Throws `DBusError`.
    void change(DBusConnection& bus, const char* method, const std::set<std::string>& targets) const;
    /// Has systemd reload its units, which makes a change of the masks effective. A reload that outlasts
    /// the call time-out is left to finish; any other failure throws `DBusError`.
    void reload(DBusConnection& bus) const;

    DBusAddress systemBus_;
    std::filesystem::path record_;
    std::filesystem::path runtimeUnits_;
    double callTimeoutSeconds_;
    std::shared_ptr<const runtime::ContinuousClock> clock_;
};

}  // namespace zavrino::platform
