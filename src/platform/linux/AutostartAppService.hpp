#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/AppService.hpp"
#include "platform/linux/ServiceFile.hpp"

namespace zavrino::platform {

/// The application as a login item on a freedesktop desktop: an autostart entry in the person's autostart
/// folder (a desktop entry, "Type=Application"), which the desktop's session starts at login.
///
/// The status is `enabled` while the entry is there, starts this bundle's program and is not switched
/// off ("Hidden=true", "X-GNOME-Autostart-enabled=false"), else `notRegistered`; a person's approval is
/// never needed. Registering writes the entry atomically, unregistering removes it, whichever program
/// it started. Main thread only.
class AutostartAppService final : public AppService {
  public:
    /// `entry`: the file in the autostart folder; `program` and `icon`: absolute paths in the bundle.
    AutostartAppService(std::filesystem::path entry, std::filesystem::path program,
                        std::filesystem::path icon);

    ServiceStatus status() const override;
    /// Throws `ServiceManagementError` when the entry cannot be written.
    void registerService() override;
    void unregister(UnregisterCompletion completion) override;

    /// The entry as registering writes it.
    std::string entryText() const;
    /// The program an entry's "Exec" starts: its first argument, unquoted and unescaped; none when the
    /// entry has no "[Desktop Entry]" group with an "Exec" key, or its quoting is broken.
    static std::optional<std::string> startedProgram(std::string_view entry);
    /// One argument of "Exec" as the desktop-entry standard quotes it, and the value escaped as a
    /// string of that standard.
    static std::string execValue(std::string_view argument);

  private:
    ServiceFile entry_;
    std::filesystem::path program_;
    std::filesystem::path icon_;
};

}  // namespace zavrino::platform
