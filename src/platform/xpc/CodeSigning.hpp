#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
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
        noTrustAnchor,
        /// Larger than any program we build: refused before it is read.
        tooBig
    };
    explicit CodeSigningError(Kind kind, bool remembered = false);
    Kind kind() const { return kind_; }
    /// Decided before for the same files, and not looked into again.
    bool remembered() const { return remembered_; }

  private:
    Kind kind_;
    bool remembered_;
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
/// disk and the anchor, then the requirement's identifier and team.
///
/// Reading a whole program is what a check costs, and both ends check each other on every call, so the
/// digest of a program is kept per identity of its file (device, inode, size, modification and change
/// times) and computed again only when that identity changes. A verdict is kept the same way, per
/// identities of the program, its record (or the lack of one) and the anchor, so that a program refused
/// or accepted once is refused or accepted again without anything of it being read. The cheap steps come
/// first: the record, its signature and the requirement are checked before the program is read. Copies share
/// what they have learnt. Thread-safe.
class CodeSigning {
  public:
    /// Larger programs are refused before anything of them is read. The largest we build (the
    /// application with debugging information under the sanitizers) is a fraction of it.
    static constexpr std::uint64_t kMaximumProgramBytes = std::uint64_t{512} << 20;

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

    /// The same for a program already open for reading as `program` (what a process runs, for one, so
    /// that no file put at its path since counts); its record is the one beside `location`. Reading the
    /// program stops once `abandoned` is requested, with runtime::CancellationError.
    CodeSignatureRecord verify(int program, const std::filesystem::path& location,
                               std::stop_token abandoned = {}) const;
    void check(int program, const std::filesystem::path& location, const CodeRequirement& requirement,
               std::stop_token abandoned = {}) const;
    /// Whether verifying the open `program` would read it through: its digest is not known for the
    /// identity its file has now.
    bool mustDigest(int program) const;

    /// Makes a new key pair: the private key (mode 0600) and the public key, both PEM.
    static void generateKey(const std::filesystem::path& privateKey, const std::filesystem::path& publicKey);
    /// Signs `executable` with the private key, writing its signature record.
    static void sign(const std::filesystem::path& executable, const std::string& identifier,
                     const std::string& teamIdentifier, const std::filesystem::path& privateKey);

  private:
    class Memory;

    CodeSignatureRecord verified(int program, const std::filesystem::path& location,
                                 const CodeRequirement* requirement, std::stop_token abandoned) const;

    std::filesystem::path anchor_;
    std::shared_ptr<Memory> memory_;
};

}  // namespace zavrino::platform
