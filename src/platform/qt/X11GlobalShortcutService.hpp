#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Logger.hpp"
#include "foundation/UserDefaults.hpp"
#include "platform/GlobalShortcutService.hpp"
#include "platform/qt/X11KeyCombination.hpp"

class QSocketNotifier;
struct xcb_connection_t;

namespace zavrino::platform {

class FileWatcher;

/// Global shortcuts through X11 passive key grabs on the root window, on a connection of its own to
/// the X server whose events the Qt event loop watches. Each name's combination is read from the user
/// defaults (text as X11KeyCombination describes) when a handler is registered and again whenever the
/// defaults file changes, so a combination recorded later takes effect at once; an absent or unreadable
/// combination grabs nothing. The handler runs when the combination's key is released after it was
/// pressed with the combination's modifiers (Caps Lock and Num Lock do not matter); keyboard auto-repeat
/// does not run it again. When the keyboard's layout changes, the combinations are grabbed again on the
/// keys that now give them.
///
/// While suspended every grab is let go and nothing is grabbed; resuming grabs the stored combinations again.
///
/// Without an X display (Wayland, the offscreen platform) it logs once and does nothing; a combination
/// that another program has grabbed already is logged and left alone. Main thread only.
class X11GlobalShortcutService final : public GlobalShortcutService {
  public:
    /// `display` names the X display to connect to; none means no X11 is available. `defaultsFile` is
    /// the file of `defaults`' domain, watched for changes (none: not watched). `defaults` must outlive
    /// this object.
    X11GlobalShortcutService(UserDefaults& defaults, std::optional<std::filesystem::path> defaultsFile,
                             std::optional<std::string> display, Logger logger);
    /// For the running Qt application: X11 when Qt runs on X11 (the xcb platform), else none.
    static std::unique_ptr<X11GlobalShortcutService> forApplication(UserDefaults& defaults,
                                                                    const Paths& paths, Logger logger);
    ~X11GlobalShortcutService() override;
    X11GlobalShortcutService(const X11GlobalShortcutService&) = delete;
    X11GlobalShortcutService& operator=(const X11GlobalShortcutService&) = delete;

    void onKeyUp(const std::string& name, std::function<void()> handler) override;
    void setSuspended(bool suspended) override;

    /// Reads every registered name's combination again and grabs what changed.
    void reload();

    /// The combination grabbed for `name` now, if any (for tests and diagnostics).
    std::optional<X11KeyCombination> grabbedCombination(const std::string& name) const;

  private:
    struct Shortcut {
        std::function<void()> handler;
        std::optional<X11KeyCombination> combination;
        std::vector<std::uint8_t> keycodes;  // grabbed now
        bool pressed = false;
    };

    bool connected() const { return connection_ != nullptr; }
    void update(const std::string& name, Shortcut& shortcut);
    void grab(const std::string& name, Shortcut& shortcut);
    void ungrab(Shortcut& shortcut);
    /// The keyboard's mapping changed (another layout): the same combinations on the keys that now give them.
    void regrabAll();
    std::vector<std::uint8_t> keycodesOf(std::uint32_t keysym);
    void processEvents();
    void handleKey(bool press, std::uint8_t keycode, std::uint16_t state);
    void disconnect();

    UserDefaults& defaults_;
    Logger logger_;
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::unique_ptr<QSocketNotifier> events_;
    std::unique_ptr<FileWatcher> watcher_;
    std::unique_ptr<QSocketNotifier> watcherNotifier_;
    std::map<std::string, Shortcut> shortcuts_;
    bool unavailableLogged_ = false;
    bool suspended_ = false;
};

}  // namespace zavrino::platform
