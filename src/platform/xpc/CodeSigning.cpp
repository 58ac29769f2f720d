#include "platform/xpc/CodeSigning.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/Base64.hpp"
#include "foundation/FileDescriptor.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Json.hpp"
#include "platform/xpc/FileIdentity.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

std::string describe(CodeSigningError::Kind kind) {
    switch (kind) {
        case CodeSigningError::Kind::notSigned:
            return "code object is not signed at all";
        case CodeSigningError::Kind::invalidSignature:
            return "invalid signature (code or signature have been modified)";
        case CodeSigningError::Kind::requirementNotSatisfied:
            return "code failed to satisfy specified code requirement(s)";
        case CodeSigningError::Kind::invalidRequirement:
            return "invalid or corrupted code requirement(s)";
        case CodeSigningError::Kind::noTrustAnchor:
            return "no trust anchor is installed on this machine";
        case CodeSigningError::Kind::tooBig:
            return "code is too big for current signing format";
    }
    return "invalid signature (code or signature have been modified)";
}

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;
using File = std::unique_ptr<FILE, FileCloser>;

std::string hex(const unsigned char* bytes, unsigned int length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0F]);
    }
    return text;
}

/// SHA-256 of the open file from its start, as it streams past a small buffer (a whole program held in
/// memory per check would leave the checking process's heap megabytes larger). Refuses a file that turns
/// out larger than the limit. Throws FileError when the file cannot be read.
std::string sha256Hex(int fd, const fs::path& path) {
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw CodeSigningError(CodeSigningError::Kind::invalidSignature);
    unsigned char buffer[65536];
    std::uint64_t offset = 0;
    while (true) {
        const ssize_t count = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw FileError("read", path, errno);
        if (count == 0)
            break;
        offset += static_cast<std::uint64_t>(count);
        if (offset > CodeSigning::kMaximumProgramBytes)
            throw CodeSigningError(CodeSigningError::Kind::tooBig);
        if (EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(count)) != 1)
            throw CodeSigningError(CodeSigningError::Kind::invalidSignature);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        throw CodeSigningError(CodeSigningError::Kind::invalidSignature);
    return hex(digest, length);
}

double wallClockSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string signedMessage(const CodeSignatureRecord& record) {
    return "zavrino-code-signature-v1\n" + record.identifier + "\n" + record.teamIdentifier + "\n" +
           record.executableDigest + "\n";
}

}  // namespace

CodeSigningError::CodeSigningError(Kind kind) : Error(describe(kind)), kind_(kind) {}

/// Digests of programs by the identity of their files, the most recent few.
class CodeSigning::DigestCache {
  public:
    /// Change times come from a clock that moves in ticks of a few milliseconds: a file changed within
    /// the tick its last change fell in keeps the same change time. A file whose last change is older
    /// than that cannot change again without its identity changing; one changed more recently is read
    /// again until it has settled. (A program that runs cannot be written at all.)
    static constexpr double kSettledSeconds = 0.1;
    static constexpr std::size_t kCapacity = 64;

    std::optional<std::string> find(const FileIdentity& identity) const {
        const std::lock_guard lock(mutex_);
        for (const auto& [known, digest] : entries_) {
            if (known == identity)
                return digest;
        }
        return std::nullopt;
    }

    void remember(const FileIdentity& identity, std::string digest) {
        const double changed = static_cast<double>(identity.changed.tv_sec) +
                               static_cast<double>(identity.changed.tv_nsec) / 1e9;
        if (changed > wallClockSeconds() - kSettledSeconds)
            return;
        const std::lock_guard lock(mutex_);
        // An earlier state of the same file is of no use any more.
        std::erase_if(entries_, [&](const auto& entry) { return entry.first.sameFile(identity); });
        if (entries_.size() >= kCapacity)
            entries_.pop_front();
        entries_.emplace_back(identity, std::move(digest));
    }

  private:
    mutable std::mutex mutex_;
    std::deque<std::pair<FileIdentity, std::string>> entries_;
};

CodeSigning::CodeSigning(fs::path anchorPublicKey)
    : anchor_(std::move(anchorPublicKey)), digests_(std::make_shared<DigestCache>()) {}

CodeSigning CodeSigning::forMachine(const Paths& paths) {
    return CodeSigning(anchorPath(paths));
}

fs::path CodeSigning::anchorPath(const Paths& paths) {
    return paths.simulatedMachine() / "code-signing" / "anchor.pem";
}

fs::path CodeSigning::signaturePath(const fs::path& executable) {
    fs::path path = executable;
    path += ".signature";
    return path;
}

CodeSignatureRecord CodeSigning::verify(const fs::path& executable) const {
    const FileDescriptor program(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
    if (program.get() < 0)
        throw CodeSigningError(CodeSigningError::Kind::notSigned);
    return verify(program.get(), executable);
}

CodeSignatureRecord CodeSigning::verify(int program, const fs::path& location) const {
    CodeSignatureRecord record;
    try {
        json::Json object = json::parseObject(readFile(signaturePath(location), 65536));
        record.identifier = json::requireString(object, "identifier");
        record.teamIdentifier = json::requireString(object, "teamIdentifier");
        record.executableDigest = json::requireString(object, "executableDigest");
        record.signature = json::requireString(object, "signature");
    } catch (const FileError&) {
        throw CodeSigningError(CodeSigningError::Kind::notSigned);
    } catch (const json::DecodingError&) {
        throw CodeSigningError(CodeSigningError::Kind::invalidSignature);
    }

    File anchorFile(std::fopen(anchor_.c_str(), "re"));
    if (!anchorFile)
        throw CodeSigningError(CodeSigningError::Kind::noTrustAnchor);
    Key anchor(PEM_read_PUBKEY(anchorFile.get(), nullptr, nullptr, nullptr));
    if (!anchor)
        throw CodeSigningError(CodeSigningError::Kind::noTrustAnchor);

    auto signature = base64Decode(record.signature);
    if (!signature)
        throw CodeSigningError(CodeSigningError::Kind::invalidSignature);
    std::string message = signedMessage(record);
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, anchor.get()) != 1 ||
        EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        throw CodeSigningError(CodeSigningError::Kind::invalidSignature);
    }

    struct stat status {};
    if (::fstat(program, &status) != 0 || !S_ISREG(status.st_mode))
        throw CodeSigningError(CodeSigningError::Kind::notSigned);
    if (static_cast<std::uint64_t>(status.st_size) > kMaximumProgramBytes)
        throw CodeSigningError(CodeSigningError::Kind::tooBig);
    const FileIdentity identity = FileIdentity::of(status);
    std::optional<std::string> digest = digests_->find(identity);
    if (!digest) {
        try {
            digest = sha256Hex(program, location);
        } catch (const FileError&) {
            throw CodeSigningError(CodeSigningError::Kind::notSigned);
        }
        // Kept only when nothing changed the file while it was read.
        if (FileIdentity::ofDescriptor(program) == identity)
            digests_->remember(identity, *digest);
    }
    if (*digest != record.executableDigest)
        throw CodeSigningError(CodeSigningError::Kind::invalidSignature);
    return record;
}

bool CodeSigning::mustDigest(int program) const {
    const auto identity = FileIdentity::ofDescriptor(program);
    return !identity || !digests_->find(*identity);
}

void CodeSigning::check(const fs::path& executable, std::string_view requirement) const {
    auto parsed = CodeRequirement::parse(requirement);
    if (!parsed)
        throw CodeSigningError(CodeSigningError::Kind::invalidRequirement);
    check(executable, *parsed);
}

namespace {

void requireSatisfied(const CodeSignatureRecord& record, const CodeRequirement& requirement) {
    // Every record that verifies chains to the machine's anchor, so "anchor apple generic" holds for it.
    if ((requirement.identifier && *requirement.identifier != record.identifier) ||
        (requirement.teamIdentifier && *requirement.teamIdentifier != record.teamIdentifier)) {
        throw CodeSigningError(CodeSigningError::Kind::requirementNotSatisfied);
    }
}

}  // namespace

void CodeSigning::check(const fs::path& executable, const CodeRequirement& requirement) const {
    requireSatisfied(verify(executable), requirement);
}

void CodeSigning::check(int program, const fs::path& location, const CodeRequirement& requirement) const {
    requireSatisfied(verify(program, location), requirement);
}

void CodeSigning::generateKey(const fs::path& privateKey, const fs::path& publicKey) {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &raw) != 1) {
        throw Error("could not generate a signing key");
    }
    Key key(raw);
    auto writePem = [&](const fs::path& path, bool isPrivate) {
        std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
        int ok = isPrivate
                     ? PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                     : PEM_write_bio_PUBKEY(bio.get(), key.get());
        if (ok != 1)
            throw Error("could not write the signing key");
        char* data = nullptr;
        long length = BIO_get_mem_data(bio.get(), &data);
        atomicWrite(path, std::string_view(data, static_cast<std::size_t>(length)), isPrivate ? 0600 : 0644);
    };
    writePem(privateKey, true);
    writePem(publicKey, false);
}

void CodeSigning::sign(const fs::path& executable, const std::string& identifier,
                       const std::string& teamIdentifier, const fs::path& privateKey) {
    File keyFile(std::fopen(privateKey.c_str(), "re"));
    if (!keyFile)
        throw Error("cannot open the signing key " + privateKey.string());
    Key key(PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
    if (!key)
        throw Error("cannot read the signing key " + privateKey.string());

    const FileDescriptor program(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
    if (program.get() < 0)
        throw FileError("open", executable, errno);
    CodeSignatureRecord record{identifier, teamIdentifier, sha256Hex(program.get(), executable), {}};
    std::string message = signedMessage(record);
    std::vector<unsigned char> signature(64);
    std::size_t length = signature.size();
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        throw Error("could not sign " + executable.string());
    }
    signature.resize(length);
    json::Json object = json::Json::object();
    object["identifier"] = record.identifier;
    object["teamIdentifier"] = record.teamIdentifier;
    object["executableDigest"] = record.executableDigest;
    object["signature"] = base64Encode(signature);
    atomicWrite(signaturePath(executable), json::compact(object), 0644);
}

}  // namespace zavrino::platform
