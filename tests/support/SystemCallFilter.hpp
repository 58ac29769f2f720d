#pragma once

#include <linux/filter.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zavrino::testing {

/// The service manager's groups of system calls ("@system-service" and the like), each with its members:
/// names of calls and of other groups.
using SystemCallGroups = std::map<std::string, std::vector<std::string>, std::less<>>;

/// The groups `systemd-analyze syscall-filter` lists in `listing`: a group's name at the start of a line,
/// its members indented under it, and "#" starting a comment anywhere (its notices can end up in the
/// middle of a line when its standard error is read with its output).
SystemCallGroups systemCallGroupsIn(std::string_view listing);
/// The groups of the service manager installed here, as systemd-analyze lists them: they change from
/// one version to the next, and a unit means the ones of the manager that runs it. Throws
/// std::runtime_error when they cannot be listed.
SystemCallGroups installedSystemCallGroups();

/// A unit's system-call filter, made from its `SystemCallFilter=` lines the way systemd 252 makes it, for
/// this machine's own architecture alone (as `SystemCallArchitectures=native` has it).
class SystemCallFilter {
  public:
    explicit SystemCallFilter(SystemCallGroups groups) : groups_(std::move(groups)) {}

    /// Takes the value of one more `SystemCallFilter=` line. The first line decides what the filter is:
    /// one naming calls lets only those through (and those of "@default", which no process can start
    /// without), one starting with "~" refuses only those; later lines add to it or, with "~", take
    /// out. An empty one forgets the lines before it. Names this architecture does not know are passed
    /// over, as systemd does, so that one unit serves every architecture. Throws std::invalid_argument
    /// for what systemd would refuse or this does not model (a call's own error number, "name:EACCES").
    void add(std::string_view line);
    /// A refused call fails with `errorNumber` (`SystemCallErrorNumber=`); with none it kills the
    /// process, as systemd does when the unit names no error number.
    void refuseWith(std::optional<int> errorNumber) { errorNumber_ = errorNumber; }

    /// Whether no line (since the last empty one) makes a filter.
    bool empty() const { return !allowList_.has_value(); }
    /// Whether the filter lets the call named `call` through. Throws std::invalid_argument when this
    /// architecture has no such call.
    bool allows(std::string_view call) const;
    /// The filter as the program PR_SET_SECCOMP takes. A call made for another architecture kills the
    /// process. Throws std::runtime_error when libseccomp cannot make it.
    std::vector<sock_filter> program() const;

  private:
    /// Puts the calls `name` stands for into the list (`listed`) or takes them out.
    void apply(std::string_view name, bool listed, int depth);

    SystemCallGroups groups_;
    /// Whether the calls listed are the ones let through (else the ones refused); none without a filter.
    std::optional<bool> allowList_;
    std::set<int> listed_;
    std::optional<int> errorNumber_;
};

}  // namespace zavrino::testing
