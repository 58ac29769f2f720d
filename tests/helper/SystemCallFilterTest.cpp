#include "SystemCallFilter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zavrino::testing {
namespace {

/// Groups shaped like the service manager's, small enough to know by heart.
SystemCallGroups smallGroups() {
    return {{"@default", {"exit_group", "getpid"}}, {"@outer", {"@inner", "uname"}}, {"@inner", {"getcpu"}}};
}

TEST(SystemCallFilter, TakesItsLinesInOrderAsTheServiceManagerDoes) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::vector<std::string> allowed;
        std::vector<std::string> refused;
    };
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
    EXPECT_EQ(systemCallGroupsIn(listing), (SystemCallGroups{{"@default", {"exit_group", "getpid"}},
                                                             {"@system-service", {"@default", "vmsplice"}},
                                                             {"@known", {"uname"}}}));

    // The groups the daemon's unit names, from the manager installed here.
    const SystemCallGroups installed = installedSystemCallGroups();
    for (const char* group : {"@default", "@system-service", "@privileged", "@resources"}) {
        ASSERT_TRUE(installed.contains(group)) << group;
        EXPECT_FALSE(installed.at(group).empty()) << group;
    }
    SystemCallFilter service(installed);
    service.add("@system-service");
    EXPECT_TRUE(service.allows("execve")) << "@default, through @system-service";
    EXPECT_FALSE(service.allows("reboot"));
}

}  // namespace
}  // namespace zavrino::testing
