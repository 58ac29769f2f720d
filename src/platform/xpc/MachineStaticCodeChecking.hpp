#pragma once

#include "platform/StaticCodeChecking.hpp"
#include "platform/xpc/CodeSigning.hpp"

namespace zavrino::platform {

/// Static code checks on the machine's code signing (`CodeSigning`, trusting the machine's anchor):
/// a bundle stands for the executable its information property list names (CFBundleExecutable in
/// "Contents/MacOS/"). Statuses: a flag other than the two known ones `invalidFlags`; a bundle without
/// a main executable `badBundleFormat`; nothing at the path `staticCodeNotFound`; a text that is no
/// requirement `requirementInvalid`; then those of `codeSigningStatus`.
class MachineStaticCodeChecking final : public StaticCodeChecking {
  public:
    explicit MachineStaticCodeChecking(CodeSigning signing);

    std::int32_t checkValidity(const std::filesystem::path& path, std::string_view requirement,
                               std::uint32_t flags) const override;

  private:
    CodeSigning signing_;
};

/// The platform's status for a failed signature check: unsigned `unsigned_`, modified or not signed
/// by the anchor `signatureFailed`, no anchor on the machine `signatureNotVerifiable`, another
/// identifier or team `requirementFailed`, a text that is no requirement `requirementInvalid`.
std::int32_t codeSigningStatus(const CodeSigningError& error);

}  // namespace zavrino::platform
