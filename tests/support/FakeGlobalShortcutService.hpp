#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/GlobalShortcutService.hpp"

namespace zavrino::testing {

/// Global shortcuts in memory: `release(name)` plays the person releasing the shortcut's combination.
class FakeGlobalShortcutService final : public platform::GlobalShortcutService {
  public:
    void onKeyUp(const std::string& name, std::function<void()> handler) override {
        handlers[name] = std::move(handler);
    }
    void setSuspended(bool value) override {
        suspended = value;
        suspensions.push_back(value);
    }

    /// Runs the handler of `name`; false when none is registered.
    bool release(const std::string& name) {
        const auto found = handlers.find(name);
        if (found == handlers.end() || !found->second) {
            return false;
        }
        found->second();
        return true;
    }

    std::map<std::string, std::function<void()>> handlers;
    bool suspended = false;
    /// Every `setSuspended`, in order.
    std::vector<bool> suspensions;
};

}  // namespace zavrino::testing
