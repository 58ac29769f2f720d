#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zavrino::platform {

/// A code-signing requirement in the form the programs write them:
///   anchor apple generic and identifier "com.example.app" and certificate leaf[subject.OU] = "TEAM"
/// Clauses may come in any order; each of the three may appear once. "anchor apple generic" stands for
/// the machine's trust anchor (on the simulated machine: the key the build signed with).
struct CodeRequirement {
    bool anchored = false;
    std::optional<std::string> identifier;
    std::optional<std::string> teamIdentifier;

    /// None when the text is not such a requirement.
    static std::optional<CodeRequirement> parse(std::string_view text);

    bool operator==(const CodeRequirement&) const = default;
};

}  // namespace zavrino::platform
