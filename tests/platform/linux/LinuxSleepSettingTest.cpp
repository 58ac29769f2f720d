/*
 * Tests the setting that turns sleep off by masking systemd's sleep targets for this boot, and the
 * restore that must remove those masks and no others. A mock systemd keeps its mask links in a
 * temporary folder, and the writer keeps a record of the targets it asked for. The tests call
 * write(true) and write(false) and compare the states on the bus with recorded() and the record
 * file. write(false) returns the recorded targets it left masked as somebody else's, and throws
 * while a mask may still come. Delays, a dated record and a manual clock bring about masks that
 * land after their call was given up.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Eventually.hpp"
#include "MockBuses.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/linux/LinuxSleepSetting.hpp"
#include "runtime/ManualClock.hpp"

namespace zavrino::platform {
namespace {

using testing::eventually;
using testing::MockBuses;
using State = SleepSettingReading::State;

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

/// systemd with mask methods, as a mock of our own (dbusmock's systemd template has none).
class LinuxSleepSettingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(buses.ready());
        // The JSON parameter tells the mock where to make its mask links. It is the folder that
        // setting() gives to the writer, so both look at the same links.
        ASSERT_TRUE(buses.startMock("systemd_masks", kSystemd, MockBuses::Bus::system,
                                    R"({"runtime_units": ")" + units().string() + R"("})"));
    }

    /// systemd's runtime unit folder, where runtime masks are links.
    std::filesystem::path units() const { return dir / "systemd" / "system"; }

    std::string state(const char* target) {
        DBusConnection bus = buses.connect(MockBuses::Bus::system);
        DBusMessage reply = bus.call(kSystemd, kPath, kManager, "GetUnitFileState", "s", target);
        // Points into the reply. The returned string is made from it before the reply is released
        // at the end of the method.
        const char* text = nullptr;
        sd_bus_message_read(reply.get(), "s", &text);
        return text;
    }

    std::map<std::string, std::string> states() {
        // A map sorts by name, so the tables compared with it list hibernate.target first,
        // whatever the order of kTargets is.
        std::map<std::string, std::string> all;
        for (std::string_view target : LinuxSleepSetting::kTargets)
            all[std::string(target)] = state(std::string(target).c_str());
        return all;
    }

    /// Somebody else's mask.
    void maskElsewhere(const char* target, const char* how) {
        buses.connect(MockBuses::Bus::system)
            .call(kSystemd, kPath, kMock, "SetUnitFileState", "ss", target, how);
    }

    std::uint32_t count(const char* method) {
        // The mock counts the calls it handled, and the counters run on through a whole test.
        // Tests with several cases therefore compare with a number taken beforehand.
        DBusMessage reply = buses.connect(MockBuses::Bus::system).call(kSystemd, kPath, kMock, method, "");
        std::uint32_t calls = 0;
        sd_bus_message_read(reply.get(), "u", &calls);
        return calls;
    }
    std::uint32_t reloads() { return count("Reloads"); }

    /// Has `method` take `seconds` after it acted, answering nothing else meanwhile.
    void delay(const char* method, double seconds) {
        buses.connect(MockBuses::Bus::system).call(kSystemd, kPath, kMock, "SetDelay", "sd", method, seconds);
    }

    /// Has MaskUnitFiles act `seconds` after it was called: `busy`, answering nothing else meanwhile, or
    /// answering other calls meanwhile.
    void maskLate(double seconds, bool busy) {
        buses.connect(MockBuses::Bus::system)
            .call(kSystemd, kPath, kMock, "SetMaskLatency", "db", seconds, static_cast<int>(busy));
    }

    LinuxSleepSetting setting(double callTimeoutSeconds = 3) {
        // Each call makes a new writer over the same record, folder and clock. A second one knows
        // of the first only what the record and the links tell, as a restarted process would.
        return LinuxSleepSetting(buses.system(), recordFile(), units(), callTimeoutSeconds, clock);
    }

    std::filesystem::path recordFile() const { return dir / "run" / "masked-sleep-targets"; }
    /// The record's time, in nanoseconds since the epoch.
    std::int64_t recordTime() const {
        // Zeroed first, so a missing record gives the time 0.
        struct stat status {};
        ::stat(recordFile().c_str(), &status);
        return static_cast<std::int64_t>(status.st_mtim.tv_sec) * kBillion + status.st_mtim.tv_nsec;
    }
    /// Dates the record `seconds` before now on the wall clock; a negative number dates it ahead.
    void dateRecord(std::int64_t seconds) const {
        // The access time is left as it is. The record's time has whole seconds only, so compare
        // it with recordTime() and not with a time computed separately.
        const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, recordFile().c_str(), times, 0), 0);
    }
    /// Nanoseconds on the continuous clock, `seconds` ago.
    std::int64_t continuousAgo(double seconds) const {
        // Relative to the manual clock, which moves only when a test advances it.
        return std::llround((clock->continuousNow() - seconds) * kBillion);
    }

    static constexpr std::int64_t kBillion = 1'000'000'000;
    MockBuses buses;
    testing::TempDir dir;
    /// The continuous clock, on which the writer dates its asks.
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
};

TEST_F(LinuxSleepSettingTest, DisablingMasksEverySleepTargetForThisBootAndReadsBack) {
    const LinuxSleepSetting sleep = setting();
    EXPECT_EQ(sleep.read(), (SleepSettingReading{State::value, false}));

    sleep.write(true);
    for (const auto& [target, how] : states())
        EXPECT_EQ(how, "masked-runtime") << target;
    EXPECT_EQ(sleep.read(), (SleepSettingReading{State::value, true}));
    // None was masked before, so all four targets are the writer's own.
    EXPECT_EQ(sleep.recorded().size(), 4u);
    EXPECT_GE(reloads(), 1u);

    const std::uint32_t reloadsBefore = reloads();
    sleep.write(false);
    for (const auto& [target, how] : states())
        EXPECT_EQ(how, "static") << target;
    EXPECT_EQ(sleep.read(), (SleepSettingReading{State::value, false}));
    EXPECT_TRUE(sleep.recorded().empty());
    // The file itself is gone, not merely emptied.
    EXPECT_FALSE(std::filesystem::exists(dir / "run" / "masked-sleep-targets"));
    EXPECT_GT(reloads(), reloadsBefore);
}

TEST_F(LinuxSleepSettingTest, RestoringUnmasksExactlyItsOwnMasksAndNeverSomebodyElses) {
    // One foreign mask is permanent and the other lasts for this boot only. The second looks just
    // like the writer's own by its state, so the record alone can tell them apart.
    maskElsewhere("hibernate.target", "masked");
    maskElsewhere("hybrid-sleep.target", "masked-runtime");
    const LinuxSleepSetting sleep = setting();
    // Two targets out of four are masked, and that does not count as disabled. The reading is true
    // only once the rest are masked too.
    EXPECT_EQ(sleep.read(), (SleepSettingReading{State::value, false}));

    sleep.write(true);
    EXPECT_EQ(sleep.read(), (SleepSettingReading{State::value, true}));
    // Targets that were already masked are not recorded, and this is what keeps the restore away
    // from them.
    EXPECT_EQ(sleep.recorded(), (std::set<std::string>{"sleep.target", "suspend.target"}));

    sleep.write(false);
    EXPECT_EQ(states(), (std::map<std::string, std::string>{{"hibernate.target", "masked"},
                                                            {"hybrid-sleep.target", "masked-runtime"},
                                                            {"sleep.target", "static"},
                                                            {"suspend.target", "static"}}));
}

TEST_F(LinuxSleepSettingTest, WithNothingOfItsOwnARestoreUnmasksNothing) {
    for (std::string_view target : LinuxSleepSetting::kTargets)
        maskElsewhere(std::string(target).c_str(), "masked-runtime");
    const LinuxSleepSetting sleep = setting();
    // Disabled by somebody else: this writer owes nothing and takes nothing away.
    EXPECT_EQ(sleep.read(), (SleepSettingReading{State::value, true}));
    // Every target is masked already, so there is nothing to ask for and nothing to record.
    sleep.write(true);
    EXPECT_TRUE(sleep.recorded().empty());
    sleep.write(false);
    EXPECT_EQ(sleep.read(), (SleepSettingReading{State::value, true}));
}

TEST_F(LinuxSleepSettingTest, ARecordNamesOnlySleepTargets) {
    std::filesystem::create_directories(dir / "run");
    {
        // The inner block closes the stream, so the text is in the file before the writer reads
        // it.
        std::ofstream record(dir / "run" / "masked-sleep-targets");
        record << "suspend.target\nsshd.service\n../../etc/passwd\n";
    }
    maskElsewhere("suspend.target", "masked-runtime");
    // Lines that name no sleep target are dropped on reading, so a restore does not touch other
    // units whatever the record holds.
    EXPECT_EQ(setting().recorded(), std::set<std::string>{"suspend.target"});
    setting().write(false);
    EXPECT_EQ(state("suspend.target"), "static");
}

TEST_F(LinuxSleepSettingTest, ARestoreUnmasksOnlyWhatIsStillTheMaskItRecorded) {
    const std::set<std::string> all(LinuxSleepSetting::kTargets.begin(), LinuxSleepSetting::kTargets.end());
    const std::map<std::string, std::string> unmasked = {{"hibernate.target", "static"},
                                                         {"hybrid-sleep.target", "static"},
                                                         {"sleep.target", "static"},
                                                         {"suspend.target", "static"}};
    const std::map<std::string, std::string> masked = {{"hibernate.target", "masked-runtime"},
                                                       {"hybrid-sleep.target", "masked-runtime"},
                                                       {"sleep.target", "masked-runtime"},
                                                       {"suspend.target", "masked-runtime"}};
    std::map<std::string, std::string> onlySleepMasked = unmasked;
    onlySleepMasked["sleep.target"] = "masked-runtime";
    const std::filesystem::path recordFile = dir / "run" / "masked-sleep-targets";

    // The record as an earlier writer kept it, names alone, written `seconds` before sleep.target's mask.
    const auto namesAloneWrittenBefore = [&](std::int64_t seconds) {
        // The temporary stream is closed at the end of this statement. The time set below would
        // otherwise be overwritten when the text is flushed.
        std::ofstream(recordFile) << "sleep.target\nsuspend.target\nhibernate.target\nhybrid-sleep.target\n";
        // The link's time is in nanoseconds, and timespec wants it split into seconds and the
        // rest. Dating relative to the link and not to now keeps the distance exact.
        const std::int64_t at = MaskLink::at(units() / "sleep.target")->changed - seconds * 1'000'000'000;
        const timespec times[2] = {{at / 1'000'000'000, at % 1'000'000'000},
                                   {at / 1'000'000'000, at % 1'000'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, recordFile.c_str(), times, 0), 0);
    };
    struct Case {
        const char* since;
        std::function<void()> happen;
        std::map<std::string, std::string> after;
        std::set<std::string> left;
    };
    // Each case changes something between the mask and the restore. The two with names alone
    // differ only in their distance: 5 seconds before the mask it counts as the writer's own, 3600
    // seconds before it does not, and all four targets are left masked.
    const std::vector<Case> cases = {
        {"nothing", [] {}, unmasked, {}},
        {"the targets unmasked by hand",
         [&] {
             buses.connect(MockBuses::Bus::system)
                 .call(kSystemd, kPath, kManager, "UnmaskUnitFiles", "asb", 4, "sleep.target",
                       "suspend.target", "hibernate.target", "hybrid-sleep.target", 1);
         },
         unmasked,
         {}},
        {"sleep.target's mask another one than the recorded",
         [&] {
             std::string text = readFile(recordFile);
             // Lines in the targets' order: sleep.target's comes after hybrid-sleep.target's.
             const std::size_t line = text.find("\nsleep.target ") + 1;
             // Replaces the line up to its newline with numbers that differ from those recorded
             // for the link. The newline and the blank in the search text keep it from finding
             // hybrid-sleep.target or a line that starts with another word.
             text.replace(line, text.find('\n', line) - line, "sleep.target 1 2 3");
             std::ofstream(recordFile) << text;
         },
         onlySleepMasked,
         {"sleep.target"}},
        {"an earlier writer's record, written just before the masks",
         [&] { namesAloneWrittenBefore(5); },
         unmasked,
         {}},
        {"an earlier writer's record, written an hour before the masks",
         [&] { namesAloneWrittenBefore(3600); }, masked, all},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.since);
        const LinuxSleepSetting sleep = setting();
        sleep.write(true);
        ASSERT_EQ(states(), masked);
        each.happen();
        // The return value names what stays masked. It is empty when the targets were unmasked by
        // hand, because then nothing is left to give back.
        EXPECT_EQ(sleep.write(false), each.left);
        EXPECT_EQ(states(), each.after);
        EXPECT_FALSE(std::filesystem::exists(recordFile)) << "the record outlived the restore";
        // Puts the targets back to unmasked, since two cases end with masks left and the next one
        // expects to start without any.
        for (std::string_view target : LinuxSleepSetting::kTargets)
            maskElsewhere(std::string(target).c_str(), "static");
    }
}

TEST_F(LinuxSleepSettingTest, AMaskThatLandsAfterTheWriteWasEndedIsRemovedByTheRestoreThatReportsSuccess) {
    // The write is ended at its limit, before systemd acted on its mask call, and the restore follows at
    // once; systemd makes the masks later.
    constexpr double kWriteLimit = 0.5;
    // The flag doneAtOnce tells whether the first restore may report success or has to throw and
    // be repeated.
    struct Case {
        const char* name;
        double latency;
        bool busy;
        double restoreTimeout;
        bool doneAtOnce;
    };
    // The write gives up after 0.5 seconds. A restore that waits 3 seconds reaches to about 3.5,
    // past masks made at 2, so it can finish. With 1 second it ends near 1.5, before masks made at
    // 4. In the last case systemd answers at once but masks only at 3, so an answer alone must not
    // count as done.
    const std::vector<Case> cases = {
        {"systemd busy, and answering the restore once the masks are made", 2, true, 3, true},
        {"systemd busy past the restore's time-out", 4, true, 1, false},
        {"systemd answering the restore before it makes the masks", 3, false, 3, false},
    };
    const std::vector<std::map<std::string, std::string>> administrators = {
        {},
        {{"hibernate.target", "masked"}, {"hybrid-sleep.target", "masked"}},
    };
    for (const auto& administrator : administrators) {
        for (const Case& each : cases) {
            SCOPED_TRACE(std::string(each.name) +
                         (administrator.empty() ? "" : ", hibernation masked for good"));
            for (const auto& [target, how] : administrator)
                maskElsewhere(target.c_str(), how.c_str());
            std::map<std::string, std::string> unmasked = administrator;
            // emplace() keeps an entry that is already there, so the administrator's permanent
            // masks stay in the expected result.
            for (std::string_view target : LinuxSleepSetting::kTargets)
                unmasked.emplace(target, "static");
            const std::uint32_t masksBefore = count("Masks");
            const auto masksMade = [&] { return count("Masks") > masksBefore; };
            maskLate(each.latency, each.busy);

            EXPECT_THROW(setting(kWriteLimit).write(true), DBusError);
            // A new writer with its own time-out. What it knows of the abandoned call comes from
            // the record.
            const LinuxSleepSetting restoring = setting(each.restoreTimeout);
            if (each.doneAtOnce) {
                EXPECT_EQ(restoring.write(false), std::set<std::string>{});
            } else {
                EXPECT_THROW(restoring.write(false), Error) << "the restore reported success";
                ASSERT_TRUE(eventually(masksMade, 10)) << "systemd never made the masks";
                // The masks exist by now, so the retry can find them and remove them.
                EXPECT_EQ(restoring.write(false), std::set<std::string>{}) << "the retry left a mask";
            }
            // Needed also when the restore finished at once: comparing the states before the masks
            // were made would pass without showing anything.
            ASSERT_TRUE(eventually(masksMade, 10)) << "systemd never made the masks";
            EXPECT_EQ(states(), unmasked);
            EXPECT_TRUE(restoring.recorded().empty());

            // Takes the delay away and clears the targets, so that the next case starts like the
            // first.
            maskLate(0, true);
            for (std::string_view target : LinuxSleepSetting::kTargets)
                maskElsewhere(std::string(target).c_str(), "static");
        }
    }
}

TEST_F(LinuxSleepSettingTest, ATargetRecordedByNameAloneStaysOwedWhileItsMaskMayStillBeMade) {
    struct Case {
        const char* writer;
        /// Records sleep.target by name alone, asked for `seconds` ago.
        std::function<void(std::int64_t seconds)> recordAsked;
        /// Moves on by `seconds`.
        std::function<void(std::int64_t seconds)> pass;
    };
    // The cases differ in where the time of the ask is kept: in the file's own time, or in an
    // "asked" line on the continuous clock. Each case therefore brings its own way to let time
    // pass.
    const std::vector<Case> cases = {
        {"an earlier writer, whose record's time dates the ask",
         [&](std::int64_t seconds) {
             std::ofstream(recordFile()) << "sleep.target\n";
             dateRecord(seconds);
         },
         [&](std::int64_t seconds) { dateRecord(seconds); }},
        {"this writer, which dates the ask on the continuous clock, the wall clock set an hour ahead since",
         [&](std::int64_t seconds) {
             std::ofstream(recordFile())
                 << "sleep.target\nasked sleep.target " << continuousAgo(seconds) << "\n";
             // By its file time the record is now an hour old, although the ask is 5 seconds old.
             // A writer that went by the file time would give the target up too early.
             dateRecord(3600);
         },
         [&](std::int64_t seconds) { clock->advance(static_cast<double>(seconds)); }},
    };
    // Opening a stream for writing does not create folders.
    std::filesystem::create_directories(recordFile().parent_path());
    for (const Case& each : cases) {
        SCOPED_TRACE(each.writer);
        const LinuxSleepSetting sleep = setting();

        // Its writer asked for it a moment ago, and systemd has not made the mask yet.
        each.recordAsked(5);
        const std::int64_t before = recordTime();
        // There is no mask to remove, but one may still be made. Reporting success would end the
        // retries, and the late mask would stay.
        EXPECT_THROW(sleep.write(false), Error);
        EXPECT_EQ(sleep.recorded(), std::set<std::string>{"sleep.target"});
        // With a younger record each failed restore would put off the moment at which the target
        // may be given up.
        EXPECT_EQ(recordTime(), before) << "a rewrite made the record younger";
        maskElsewhere("sleep.target", "masked-runtime");
        EXPECT_EQ(sleep.write(false), std::set<std::string>{});
        EXPECT_EQ(state("sleep.target"), "static");
        EXPECT_FALSE(std::filesystem::exists(recordFile()));

        // Asked for a moment ago, then no mask for longer than any takes: none is coming, and nothing is
        // owed.
        each.recordAsked(5);
        EXPECT_THROW(sleep.write(false), Error);
        // The limit is now exceeded by at least 30 seconds, while systemd answers and shows no
        // mask.
        each.pass(LinuxSleepSetting::kMaskingSeconds + 30);
        EXPECT_EQ(sleep.write(false), std::set<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(recordFile()));
    }
}

TEST_F(LinuxSleepSettingTest, AMaskSystemdMakesLongAfterTheAskIsTheWritersOwnWhateverTheWallClockDid) {
    // systemd is busy with the mask call past the write's limit and makes the masks later, while more
    // continuous time passes than any mask takes while systemd answers other calls. The wall clock may
    // have been set meanwhile (the first time synchronisation after boot): the record's time and the
    // links' times are on it.
    constexpr double kWriteLimit = 0.5;
    constexpr double kLatency = 2;
    struct Case {
        const char* wallClock;
        std::int64_t recordDatedAgo;
        bool administratorsMask;
    };
    // The middle case also has a mask for this boot that was there before the write. With the
    // record dated an hour back, it must still not be taken for the writer's own.
    const std::vector<Case> cases = {
        {"unchanged", 0, false}, {"set an hour ahead", 3600, true}, {"set an hour back", -3600, false}};
    for (const Case& each : cases) {
        SCOPED_TRACE(
            std::string("wall clock ") + each.wallClock +
            (each.administratorsMask ? ", hibernate.target masked by the administrator before" : ""));
        std::map<std::string, std::string> unmasked;
        for (std::string_view target : LinuxSleepSetting::kTargets)
            unmasked.emplace(target, "static");
        if (each.administratorsMask) {
            // Has the same state as the writer's own masks will have, so the state cannot tell
            // whose it is.
            maskElsewhere("hibernate.target", "masked-runtime");
            unmasked["hibernate.target"] = "masked-runtime";
        }
        const std::uint32_t masksBefore = count("Masks");
        // The masks come after 2 seconds. The write gives up at 0.5 and the early restore about
        // half a second later, so both are over before the masks exist.
        maskLate(kLatency, true);

        EXPECT_THROW(setting(kWriteLimit).write(true), DBusError);
        // Each target asked for has a line that earlier writers read as that target: its name alone, or
        // its name and its mask.
        const std::string text = "\n" + readFile(recordFile());
        for (std::string_view target : LinuxSleepSetting::kTargets) {
            const bool asked = !each.administratorsMask || target != "hibernate.target";
            // The newline in front, also added before the first line of the text, keeps
            // "sleep.target" from matching inside "hybrid-sleep.target" or an "asked" line.
            const std::string line = "\n" + std::string(target);
            EXPECT_EQ(
                text.find(line + "\n") != std::string::npos || text.find(line + " ") != std::string::npos,
                asked)
                << text;
        }
        // Makes the ask look older than the masking limit while systemd is still busy with it. Age
        // alone must therefore not settle that no mask will come.
        clock->advance(LinuxSleepSetting::kMaskingSeconds + 10);
        dateRecord(each.recordDatedAgo);
        // A restore before systemd made the masks must not be done, or the masks would stay: whichever
        // way this one goes, no later restore runs if it says done.
        std::optional<std::set<std::string>> early;
        try {
            early = setting(kWriteLimit).write(false);
        } catch (const Error&) {
        }

        ASSERT_TRUE(eventually([&] { return count("Masks") > masksBefore; }, 10))
            << "systemd never made the masks";
        // If the early restore returned, its answer is final and is judged as it is. Only if it
        // threw does a second one run.
        const std::set<std::string> left = early ? *early : setting().write(false);
        EXPECT_EQ(left, std::set<std::string>{}) << "left a mask as somebody else's";
        EXPECT_EQ(states(), unmasked);
        EXPECT_FALSE(std::filesystem::exists(recordFile()));

        // The next case sets its own latency and needs all targets unmasked before it.
        maskLate(0, true);
        for (std::string_view target : LinuxSleepSetting::kTargets)
            maskElsewhere(std::string(target).c_str(), "static");
    }
}

TEST_F(LinuxSleepSettingTest, ANewLeaseMakesNoRecordedTargetYounger) {
    // suspend.target recorded by name alone an hour ago, by an earlier writer whose mask is gone, and
    // sleep.target asked for by this writer a minute ago, whose mask systemd made. The administrator masks
    // suspend.target now, an hour after the record; then a new lease masks the rest.
    std::filesystem::create_directories(recordFile().parent_path());
    // Kept in a variable, because the text of the record is later searched for exactly this
    // number.
    const std::int64_t sleepAsked = continuousAgo(60);
    std::ofstream(recordFile()) << "suspend.target\nsleep.target\nasked sleep.target " << sleepAsked << "\n";
    // This file time is the only date that suspend.target has. If the new write moved it to now,
    // the administrator's mask would look like the answer to that old ask and be removed.
    dateRecord(3600);
    maskElsewhere("sleep.target", "masked-runtime");
    maskElsewhere("suspend.target", "masked-runtime");
    const std::int64_t written = recordTime();

    const LinuxSleepSetting sleep = setting();
    // sleep.target and suspend.target are masked already, so hibernate.target and
    // hybrid-sleep.target are what is left to ask for.
    sleep.write(true);
    EXPECT_EQ(recordTime(), written) << "the new lease made the record younger";
    const std::string text = readFile(recordFile());
    EXPECT_NE(text.find("asked sleep.target " + std::to_string(sleepAsked) + "\n"), std::string::npos)
        << "the new lease made sleep.target's ask younger: " << text;
    EXPECT_EQ(text.find("asked suspend.target"), std::string::npos)
        << "the new lease dated suspend.target as if it asked for it: " << text;

    // The administrator's mask outlives the lease's end; everything the writers masked goes.
    EXPECT_EQ(sleep.write(false), std::set<std::string>{"suspend.target"});
    EXPECT_EQ(states(), (std::map<std::string, std::string>{{"hibernate.target", "static"},
                                                            {"hybrid-sleep.target", "static"},
                                                            {"sleep.target", "static"},
                                                            {"suspend.target", "masked-runtime"}}));
    EXPECT_FALSE(std::filesystem::exists(recordFile()));
}

TEST_F(LinuxSleepSettingTest, AFailedMaskOwesNothingItDidNotMask) {
    // From here on the mock refuses mask calls, so the write fails with an answer and not by a
    // time-out.
    buses.connect(MockBuses::Bus::system).call(kSystemd, kPath, kMock, "FailMasks", "b", 1);
    const LinuxSleepSetting sleep = setting();
    EXPECT_THROW(sleep.write(true), DBusError);
    // After a plain refusal no mask can follow, so no target stays recorded and a later restore
    // has nothing to wait for.
    EXPECT_TRUE(sleep.recorded().empty());
    EXPECT_EQ(sleep.read(), (SleepSettingReading{State::value, false}));
}

TEST_F(LinuxSleepSettingTest, AReloadSlowerThanTheTimeOutFailsNothingAndARestoreIsNeverRepeated) {
    // Each reload outlasts the writer's time-out; meanwhile systemd answers nothing else.
    constexpr double kTimeout = 2;
    // The reload takes 3 seconds against a time-out of 2, so the writer's call runs out although
    // systemd does the work.
    delay("Reload", kTimeout * 1.5);
    const LinuxSleepSetting sleep = setting(kTimeout);

    // The masks are in place before the reload is asked for, so its time-out must not be reported
    // as a failed write.
    EXPECT_NO_THROW(sleep.write(true));
    for (const auto& [target, how] : states())
        EXPECT_EQ(how, "masked-runtime") << target;
    EXPECT_EQ(sleep.recorded().size(), 4u);

    EXPECT_NO_THROW(sleep.write(false));
    for (const auto& [target, how] : states())
        EXPECT_EQ(how, "static") << target;
    // The empty record is what lets the repeated restore below end without another unmask or
    // reload.
    EXPECT_TRUE(sleep.recorded().empty());
    // The daemon asks again after any doubt: a restore that is done does nothing more.
    EXPECT_NO_THROW(sleep.write(false));
    EXPECT_EQ(count("Unmasks"), 1u);
    EXPECT_EQ(reloads(), 2u) << "one for the mask, one for the restore";
}

TEST_F(LinuxSleepSettingTest, AnUnmaskThatTimesOutAfterItActedCountsAsDone) {
    constexpr double kTimeout = 2;
    const LinuxSleepSetting sleep = setting(kTimeout);
    sleep.write(true);
    // Set only after the masks are made, so the unmasking is the one slow call: 3 seconds against
    // a time-out of 2.
    delay("UnmaskUnitFiles", kTimeout * 1.5);
    const std::uint32_t reloadsBefore = reloads();

    // The call times out, but the targets are unmasked by then. Success has to be judged by their
    // states and not by the missing reply.
    EXPECT_NO_THROW(sleep.write(false));
    EXPECT_TRUE(sleep.recorded().empty());
    for (const auto& [target, how] : states())
        EXPECT_EQ(how, "static") << target;
    // The reload still follows after the time-out, and only once.
    EXPECT_EQ(reloads(), reloadsBefore + 1);
}

TEST_F(LinuxSleepSettingTest, WithoutSystemdThereIsNoSetting) {
    buses.stopMock(kSystemd);
    // Reading reports the missing systemd as a state, while writing throws, because a caller must
    // not take an undone change for done.
    EXPECT_EQ(setting().read().state, State::rootDomainUnavailable);
    EXPECT_THROW(setting().write(true), DBusError);
}

TEST(LinuxSleepSetting, WithoutASystemBusThereIsNoSetting) {
    testing::TempDir dir;
    // No socket exists at this path, so connecting fails. The time-out and the clock are left to
    // their defaults.
    const LinuxSleepSetting sleep(
        DBusAddress{DBusAddress::Bus::system, "unix:path=" + (dir / "none").string()}, dir / "record",
        dir / "units");
    EXPECT_EQ(sleep.read().state, State::rootDomainUnavailable);
}

}  // namespace
}  // namespace zavrino::platform
