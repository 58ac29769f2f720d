/*
 * Turns notices into their case names and back, with the spelling kept in toString alone.
 */
#include "platform/WorkspaceNotices.hpp"

namespace zavrino::platform {

std::string_view toString(WorkspaceNotice notice) {
    switch (notice) {
        case WorkspaceNotice::willSleep:
            return "willSleep";
        case WorkspaceNotice::didWake:
            return "didWake";
        case WorkspaceNotice::willPowerOff:
            return "willPowerOff";
    }
    return "willSleep";
}

// A new notice must join this list as well, or its name could be written but not read back.
std::optional<WorkspaceNotice> workspaceNoticeFromString(std::string_view text) {
    for (auto notice :
         {WorkspaceNotice::willSleep, WorkspaceNotice::didWake, WorkspaceNotice::willPowerOff}) {
        if (text == toString(notice))
            return notice;
    }
    return std::nullopt;
}

}  // namespace zavrino::platform
