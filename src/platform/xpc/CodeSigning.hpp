#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/Paths.hpp"
#include "platform/xpc/CodeRequirement.hpp"
#include "runtime/Error.hpp"

namespace zavrino::platform {

/// Why a program's signature was not accepted. The descriptions are the platform's own wording.
class CodeSigningError : public Error {
  public:
    enum class Kind {
        notSigned,
        invalidSignature,
        requirementNotSatisfied,
        invalidRequirement,
        noTrustAnchor
    };
    explicit CodeSigningError(Kind kind);
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

/// What a signature record beside an executable says about it.
struct CodeSignatureRecord {
    std::string identifier;
    std::string teamIdentifier;
    /// SHA-256 of the executable, lower-case hexadecimal.
    std::string executableDigest;
    /// Ed25519 over the three fields above, base64.
    std::string signature;
};

/// Code signing of the simulated machine. The build signs each program with an Ed25519 key made for that
/// build, writing "<executable>.signature" beside it; the machine trusts that build's public key as its
/// anchor ("<machine>/code-signing/anchor.pem"). A check verifies the record against the executable on
/// disk and the anchor, then the requirement's identifier and team. Thread-safe (no mutable state).
class CodeSigning {
  public:
    explicit CodeSigning(std::filesystem::path anchorPublicKey);
    /// The anchor the machine under `paths` trusts.
    static CodeSigning forMachine(const Paths& paths);
    static std::filesystem::path anchorPath(const Paths& paths);
    static std::filesystem::path signaturePath(const std::filesystem::path& executable);

    /// The executable's verified record; throws CodeSigningError.
    CodeSignatureRecord verify(const std::filesystem::path& executable) const;
    /// Verifies and checks `requirement` (its text form); throws CodeSigningError.
    void check(const std::filesystem::path& executable, std::string_view requirement) const;
    void check(const std::filesystem::path& executable, const CodeRequirement& requirement) const;

    /// Makes a new key pair: the private key (mode 0600) and the public key, both PEM.
    static void generateKey(const std::filesystem::path& privateKey, const std::filesystem::path& publicKey);
    /// Signs `executable` with the private key, writing its signature record.
    static void sign(const std::filesystem::path& executable, const std::string& identifier,
                     const std::string& teamIdentifier, const std::filesystem::path& privateKey);

  private:
    std::filesystem::path anchor_;
};

}  // namespace zavrino::platform
