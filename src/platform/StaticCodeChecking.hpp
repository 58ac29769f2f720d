#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zavrino::platform {

/// The platform's static code-signing check of code on disk against a requirement text.
class StaticCodeChecking {
  public:
    /// Check every architecture of the code.
    static constexpr std::uint32_t kCheckAllArchitectures = 1;
    /// Validate strictly.
    static constexpr std::uint32_t kStrictValidate = 16;

    virtual ~StaticCodeChecking() = default;

    /// Whether the code at `path` (a program, or a bundle standing for its main executable) is validly
    /// signed and satisfies `requirement`. Answers a `CodeSigningStatus`: 0 when it does.
    virtual std::int32_t checkValidity(const std::filesystem::path& path, std::string_view requirement,
                                       std::uint32_t flags) const = 0;
};

}  // namespace zavrino::platform
