/*
 * Writes and reads the two members of a process record with byte copies, so the record needs no
 * alignment.
 */
#include "platform/ProcessRecord.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zavrino::platform {

static_assert(sizeof(pid_t) == sizeof(std::int32_t));

void ProcessRecord::write(std::byte* record, pid_t pid, std::string_view command) {
    std::memset(record, 0, kSize);
    std::memcpy(record + kProcessIDOffset, &pid, sizeof pid);
    // At most 16 bytes are copied, to offsets 243 to 258; the zero at 259 left by memset ends the
    // name.
    std::memcpy(record + kCommandOffset, command.data(), std::min(command.size(), kCommandSize - 1));
}

pid_t ProcessRecord::processID(const std::byte* record) {
    pid_t pid = 0;
    std::memcpy(&pid, record + kProcessIDOffset, sizeof pid);
    return pid;
}

// The view points into the record and lasts only as long as those bytes.
std::string_view ProcessRecord::command(const std::byte* record) {
    const char* name = reinterpret_cast<const char*>(record + kCommandOffset);
    return std::string_view(name,
                            static_cast<std::size_t>(std::find(name, name + kCommandSize, '\0') - name));
}

}  // namespace zavrino::platform
