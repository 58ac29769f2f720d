#pragma once

#include <functional>
#include <string>

namespace zavrino::platform {

/// System-wide keyboard shortcuts, by name. The key combination of a name is whatever the person
/// recorded for it, kept in the application's user defaults under `globalShortcutDefaultsKey(name)`
/// (GlobalShortcutStorage.hpp); a name with no combination stored has no shortcut and its handler never
/// runs. Main thread only.
class GlobalShortcutService {
  public:
    virtual ~GlobalShortcutService() = default;
    /// Runs `handler` on the main thread each time the combination of `name` is released. A second
    /// call for the same name replaces the handler.
    virtual void onKeyUp(const std::string& name, std::function<void()> handler) = 0;
    /// While suspended no combination is held system-wide: a recorder can then take the current
    /// combination as typed instead of having it act. Resuming takes up every stored combination again,
    /// also one recorded meanwhile.
    virtual void setSuspended(bool suspended) = 0;
};

}  // namespace zavrino::platform
