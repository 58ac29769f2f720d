#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/UserDefaults.hpp"
#include "foundation/UserDefaultsAccess.hpp"

namespace zavrino::testing {

/// Real user defaults (with their reading rules) behind a seam that counts every write and removal and
/// can change what a write stores, so a test can make a write not read back.
class ScriptedUserDefaults final : public platform::UserDefaultsAccess {
  public:
    /// What a write of `value` under `key` really stores; none stores nothing at all.
    using AlterWrite = std::function<std::optional<platform::PropertyValue>(
        std::string_view key, const platform::PropertyValue& value)>;

    explicit ScriptedUserDefaults(platform::UserDefaults& real) : real_(real) {}

    std::optional<platform::PropertyValue> objectForKey(std::string_view key) const override {
        return real_.objectForKey(key);
    }
    bool boolForKey(std::string_view key) const override { return real_.boolForKey(key); }
    std::optional<std::string> stringForKey(std::string_view key) const override {
        return real_.stringForKey(key);
    }
    std::optional<platform::PropertyData> dataForKey(std::string_view key) const override {
        return real_.dataForKey(key);
    }
    void set(platform::PropertyValue value, std::string_view key) override {
        writes.emplace_back(key);
        if (alterWrite) {
            auto stored = alterWrite(key, value);
            if (!stored)
                return;
            value = std::move(*stored);
        }
        real_.set(std::move(value), key);
    }
    void removeObject(std::string_view key) override {
        removals.emplace_back(key);
        real_.removeObject(key);
    }

    AlterWrite alterWrite;
    /// The keys written and removed so far, in order.
    std::vector<std::string> writes;
    std::vector<std::string> removals;

  private:
    platform::UserDefaults& real_;
};

}  // namespace zavrino::testing
