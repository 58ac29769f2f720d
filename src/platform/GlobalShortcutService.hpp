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
};

}  // namespace zavrino::platform
