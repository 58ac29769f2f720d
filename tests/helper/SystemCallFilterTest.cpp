/*
 * Checks the model of systemd's system call filter at three levels. SystemCallFilter is first fed
 * lines over small made-up groups and asked which calls it allows; then the parser of the group
 * listing is tried on a fixed text and on the groups installed here; last, a probe program is
 * started the way a service is and reports which answer its call got. The last test depends on the
 * machine it runs on, and the cases that use the daemon's own unit run only as root.
 */
#include "SystemCallFilter.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "ChildProgram.hpp"
#include "HelperDaemonProcess.hpp"
#include "TempDir.hpp"

namespace zavrino::testing {
namespace {

/// Groups shaped like the service manager's, small enough to know by heart.
SystemCallGroups smallGroups() {
    // "@outer" holds "@inner", which makes nesting testable, and sched_yield is in no group, so it
    // stands for a call that no line mentions.
    return {{"@default", {"exit_group", "getpid"}}, {"@outer", {"@inner", "uname"}}, {"@inner", {"getcpu"}}};
}

TEST(SystemCallFilter, TakesItsLinesInOrderAsTheServiceManagerDoes) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::vector<std::string> allowed;
        std::vector<std::string> refused;
    };
    // The first line sets the default: without "~" what it does not name is refused, with "~" it
    // is allowed. Later lines add or take away. For {"@outer", "~@inner uname", "getcpu"} the
    // first allows uname and getcpu, the second takes both out, and the third brings getcpu back.
    const Case cases[] = {
        {"a first line that names calls lets through only those and @default's",
         {"uname"},
         {"uname", "getpid", "exit_group"},
         {"getcpu", "sched_yield"}},
        {"a group names the groups in it too", {"@outer"}, {"uname", "getcpu"}, {"sched_yield"}},
        {"a later \"~\" line takes calls out", {"@outer", "~getcpu"}, {"uname"}, {"getcpu"}},
        {"also those of @default", {"uname", "~getpid"}, {"uname", "exit_group"}, {"getpid"}},
        {"a line after that lets one back in", {"@outer", "~@inner uname", "getcpu"}, {"getcpu"}, {"uname"}},
        {"names not known here are passed over, the rest of the line is taken",
         {"no_such_call @no-such-group uname"},
         {"uname"},
         {"getcpu"}},
        {"a first \"~\" line refuses only what it names, @default's too",
         {"~@outer getpid"},
         {"sched_yield", "exit_group"},
         {"uname", "getcpu", "getpid"}},
        {"after which a line without one lets a call back in", {"~@outer", "getcpu"}, {"getcpu"}, {"uname"}},
        {"an empty line forgets the lines before it", {"uname", ""}, {"getcpu", "sched_yield"}, {}},
        {"and the next line starts a filter anew",
         {"uname", "", "~getcpu"},
         {"uname", "sched_yield"},
         {"getcpu"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // add() builds on the lines before it, so every case starts with a new filter.
        SystemCallFilter filter(smallGroups());
        for (const std::string& line : c.lines)
            filter.add(line);
        for (const std::string& call : c.allowed)
            EXPECT_TRUE(filter.allows(call)) << call;
        for (const std::string& call : c.refused)
            EXPECT_FALSE(filter.allows(call)) << call;
    }
}

TEST(SystemCallFilter, ReadsTheGroupsAsSystemdAnalyzeListsThem) {
    // Its notice that it cannot list the calls it does not know goes to standard error, which can end up
    // in the middle of a line of its output.
    const std::string listing =
        "@default\n"
        "    # System calls that are always permitted\n"
        "    exit_group\n"
        "    getpid\n"
        "\n"
        "@system-service\n"
        "    # General system service operations\n"
        "    @default\n"
        "    vmsplice# Not showing unlisted system calls, couldn't retrieve kernel system call list\n"
        "\n"
        "@known\n"
        "    uname\n"
        "#   osf_stat\n";
    // Text from "#" on is dropped even in the middle of a line, so "vmsplice# Not showing..."
    // still yields vmsplice, and "#   osf_stat" adds nothing to "@known". Groups stay as names and
    // are not expanded here.
    EXPECT_EQ(systemCallGroupsIn(listing), (SystemCallGroups{{"@default", {"exit_group", "getpid"}},
                                                             {"@system-service", {"@default", "vmsplice"}},
                                                             {"@known", {"uname"}}}));

    // The groups the daemon's unit names, from the manager installed here.
    const SystemCallGroups installed = installedSystemCallGroups();
    // What the groups contain depends on the installed systemd, so only their presence is checked.
    for (const char* group : {"@default", "@system-service", "@privileged", "@resources"}) {
        ASSERT_TRUE(installed.contains(group)) << group;
        EXPECT_FALSE(installed.at(group).empty()) << group;
    }
    SystemCallFilter service(installed);
    service.add("@system-service");
    EXPECT_TRUE(service.allows("execve")) << "@default, through @system-service";
    EXPECT_FALSE(service.allows("reboot"));
}

/// Waits until the child `pid` has ended, leaving it to be reaped.
void awaitEnd(pid_t pid) {
    siginfo_t info{};
    // Only an interrupted wait is repeated. Any other failure, such as ECHILD for a process that
    // is not a child, ends the loop instead of spinning.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

TEST(SystemCallFilter, BindsAProcessStartedAsTheDaemonIs) {
    struct Case {
        const char* what;
        /// The unit's text; none: the daemon's own unit.
        const char* unit;
        // A filter line that comes after the unit's own, or null for none.
        const char* added;
        std::string termination;
        // What the probe logs: the error of its call, then its NoNewPrivs and Seccomp status. A
        // probe killed for the call logs nothing.
        std::vector<std::string> printed;
    };
    // EBADF is the kernel's answer to a bad descriptor, so it proves that the call got past the
    // filter; EPERM and EACCES are the filter's own answers. Seccomp 2 means that a filter is in
    // force, 0 that there is none.
    const Case cases[] = {
        {"the daemon's unit lets the call through",
         nullptr,
         nullptr,
         "exited(0)",
         {"pidfd_getfd: EBADF", "NoNewPrivs:\t1", "Seccomp:\t2"}},
        {"a line after its own refuses it with its error number",
         nullptr,
         "~pidfd_getfd",
         "exited(0)",
         {"pidfd_getfd: EPERM", "NoNewPrivs:\t1", "Seccomp:\t2"}},
        {"a unit that refuses only that call",
         "[Service]\nSystemCallFilter=~pidfd_getfd\nSystemCallErrorNumber=EACCES\n",
         nullptr,
         "exited(0)",
         {"pidfd_getfd: EACCES", "NoNewPrivs:\t1", "Seccomp:\t2"}},
        {"a unit that names no error number kills",
         "[Service]\nSystemCallFilter=@system-service\nSystemCallFilter=~pidfd_getfd\n",
         nullptr,
         "signaled(" + std::to_string(SIGSYS) + ")",
         {}},
        {"a unit without a filter",
         "[Service]\n",
         nullptr,
         "exited(0)",
         {"pidfd_getfd: EBADF", "NoNewPrivs:\t0", "Seccomp:\t0"}},
    };
    // The process killed for its call leaves no core behind.
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    // Only the soft limit is lowered. The probes inherit it, and it stays lowered for the rest of
    // this process.
    core.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &core), 0);
    // The daemon's unit takes capabilities away, which takes root.
    const bool root = ::geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without root the three cases that bring their own unit still run.
        if (c.unit == nullptr && !root)
            continue;
        const TempDir folder;
        const auto unit = folder / "probe.service";
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the probe is given its path.
        if (c.unit != nullptr)
            std::ofstream(unit) << c.unit;
        HelperDaemonProcess probe(ZAVRINO_SYSTEM_CALL_PROBE, std::nullopt, folder / "probe.log");
        probe.runAsService(c.unit != nullptr ? unit : ZAVRINO_SERVICE_UNIT);
        // Has to come after runAsService(), so that the line follows the unit's own, and before
        // start().
        if (c.added != nullptr)
            probe.addSystemCallFilter(c.added);
        probe.start();
        // Without this wait, running() could still find the probe at work.
        awaitEnd(probe.pid());
        EXPECT_FALSE(probe.running());
        EXPECT_EQ(probe.termination(), c.termination) << probe.log();
        EXPECT_EQ(linesOf(probe.log()), c.printed);
    }
    // Skipping only at the end lets the other cases run first and still shows in the report that
    // some were left out.
    if (!root)
        GTEST_SKIP() << "the daemon's own unit was left out: it takes root";
}

}  // namespace
}  // namespace zavrino::testing
