#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace zavrino::testing {

/// Sets or clears environment variables of this process for its own lifetime, and puts back what was
/// there before. Tests that read the locale or the time zone from the environment pin them with it.
class ScopedEnvironment {
  public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    /// `value`, or no such variable at all for none.
    ScopedEnvironment& set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* before = std::getenv(name.c_str());
            saved_[name] = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
        return *this;
    }

    /// The locale a person set with LC_ALL, the variable that overrides every other.
    ScopedEnvironment& locale(const std::string& name) { return set("LC_ALL", name); }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace zavrino::testing
