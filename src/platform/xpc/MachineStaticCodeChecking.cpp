/*
 * Turns a path, a requirement text and flags into one status number. Flags, bundle layout, file
 * and requirement text are tested in that order, the first failure deciding the status; the
 * signature check comes last, and its `CodeSigningError` is mapped to a status instead of reaching
 * the caller.
 */
#include "platform/xpc/MachineStaticCodeChecking.hpp"

#include "foundation/BundleInfo.hpp"
#include "platform/CodeSigningStatus.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

std::int32_t codeSigningStatus(const CodeSigningError& error) {
    switch (error.kind()) {
        case CodeSigningError::Kind::notSigned:
            return CodeSigningStatus::unsigned_;
        case CodeSigningError::Kind::requirementNotSatisfied:
            return CodeSigningStatus::requirementFailed;
        case CodeSigningError::Kind::invalidRequirement:
            return CodeSigningStatus::requirementInvalid;
        case CodeSigningError::Kind::noTrustAnchor:
            return CodeSigningStatus::signatureNotVerifiable;
        // Any kind not named above counts as a failed signature, so none can end up as success.
        default:
            return CodeSigningStatus::signatureFailed;
    }
}

MachineStaticCodeChecking::MachineStaticCodeChecking(CodeSigning signing) : signing_(std::move(signing)) {}

std::int32_t MachineStaticCodeChecking::checkValidity(const fs::path& path, std::string_view requirement,
                                                      std::uint32_t flags) const {
    if ((flags & ~(kCheckAllArchitectures | kStrictValidate)) != 0)
        return CodeSigningStatus::invalidFlags;
    std::error_code error;
    fs::path executable = path;
    if (fs::is_directory(path, error)) {
        const auto name = BundleInfo::read(path).string("CFBundleExecutable");
        // A slash could lead out of "Contents/MacOS", as "../../tool" would. The name ".." passes
        // here but leads to a folder, so the next test gives `staticCodeNotFound`.
        if (!name || name->empty() || name->find('/') != std::string::npos)
            return CodeSigningStatus::badBundleFormat;
        executable = path / "Contents" / "MacOS" / *name;
    }
    if (!fs::is_regular_file(executable, error))
        return CodeSigningStatus::staticCodeNotFound;
    const auto parsed = CodeRequirement::parse(requirement);
    if (!parsed)
        return CodeSigningStatus::requirementInvalid;
    try {
        signing_.check(executable, *parsed);
    } catch (const CodeSigningError& failure) {
        return codeSigningStatus(failure);
    }
    return CodeSigningStatus::success;
}

}  // namespace zavrino::platform
