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
#include "runtime/CancellationError.hpp"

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
/// memory per check would leave the checking process's heap megabytes larger); none when `abandoned`
/// is requested meanwhile. Refuses a file that turns out larger than the limit. Throws FileError when
/// the file cannot be read.
std::optional<std::string> sha256Hex(int fd, const fs::path& path, const std::stop_token& abandoned) {
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw CodeSigningError(CodeSigningError::Kind::invalidSignature);
    unsigned char buffer[65536];
    std::uint64_t offset = 0;
    while (true) {
        if (abandoned.stop_requested())
            return std::nullopt;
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

CodeSigningError::CodeSigningError(Kind kind, bool remembered)
    : Error(describe(kind)), kind_(kind), remembered_(remembered) {}

namespace {

double secondsOf(const timespec& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

/// Change times come from a clock that moves in ticks of a few milliseconds: a file changed within the
/// tick its last change fell in keeps the same change time. A file whose last change is older than
/// that cannot change again without its identity changing; one changed more recently is looked at again
/// until it has settled. (A program that runs cannot be written at all.)
bool settled(const FileIdentity& identity) {
    constexpr double kSettledSeconds = 0.1;
    return secondsOf(identity.changed) <= wallClockSeconds() - kSettledSeconds;
}

std::optional<FileIdentity> identityAt(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return FileIdentity::of(status);
}

}  // namespace

/// What was learnt about the files a check reads, by their identities, the most recent few of each kind:
/// the digest of a program, and the verdict on a program beside its signature record (or the lack of
/// one) under the machine's anchor: the record it was accepted with, or why it was refused.
class CodeSigning::Memory {
  public:
    /// The three files a verdict depends on.
    struct Subject {
        FileIdentity program;
        std::optional<FileIdentity> record;
        FileIdentity anchor;

        bool operator==(const Subject&) const = default;
        bool settled() const {
            return platform::settled(program) && (!record || platform::settled(*record)) &&
                   platform::settled(anchor);
        }
    };

    std::optional<std::string> digest(const FileIdentity& program) const {
        const std::lock_guard lock(mutex_);
        return find(digests_, program);
    }
    void rememberDigest(const FileIdentity& program, std::string digest) {
        if (settled(program))
            remember(digests_, program, std::move(digest));
    }

    std::optional<CodeSignatureRecord> acceptance(const Subject& subject) const {
        const std::lock_guard lock(mutex_);
        return find(acceptances_, subject);
    }
    void rememberAcceptance(const Subject& subject, const CodeSignatureRecord& record) {
        if (subject.settled())
            remember(acceptances_, subject, record);
    }

    std::optional<CodeSigningError::Kind> refusal(const Subject& subject) const {
        const std::lock_guard lock(mutex_);
        return find(refusals_, subject);
    }
    void rememberRefusal(const Subject& subject, CodeSigningError::Kind kind) {
        if (subject.settled())
            remember(refusals_, subject, kind);
    }

  private:
    static constexpr std::size_t kCapacity = 64;

    template <class Key, class Value>
    static std::optional<Value> find(const std::deque<std::pair<Key, Value>>& entries, const Key& key) {
        for (const auto& [known, value] : entries) {
            if (known == key)
                return value;
        }
        return std::nullopt;
    }
    static const FileIdentity& programOf(const FileIdentity& program) { return program; }
    static const FileIdentity& programOf(const Subject& subject) { return subject.program; }

    /// Keeps `value` for `key` in place of what was kept for an earlier state of the same program,
    /// which is of no use any more.
    template <class Key, class Value>
    void remember(std::deque<std::pair<Key, Value>>& entries, const Key& key, Value value) {
        const std::lock_guard lock(mutex_);
        std::erase_if(entries,
                      [&](const auto& entry) { return programOf(entry.first).sameFile(programOf(key)); });
        if (entries.size() >= kCapacity)
            entries.pop_front();
        entries.emplace_back(key, std::move(value));
    }

    mutable std::mutex mutex_;
    std::deque<std::pair<FileIdentity, std::string>> digests_;
    std::deque<std::pair<Subject, CodeSigningError::Kind>> refusals_;
    std::deque<std::pair<Subject, CodeSignatureRecord>> acceptances_;
};

CodeSigning::CodeSigning(fs::path anchorPublicKey)
    : anchor_(std::move(anchorPublicKey)), memory_(std::make_shared<Memory>()) {}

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
    return verified(program.get(), executable, nullptr, {});
}

CodeSignatureRecord CodeSigning::verify(int program, const fs::path& location,
                                        std::stop_token abandoned) const {
    return verified(program, location, nullptr, std::move(abandoned));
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

CodeSignatureRecord CodeSigning::verified(int program, const fs::path& location,
                                          const CodeRequirement* requirement,
                                          std::stop_token abandoned) const {
    using Kind = CodeSigningError::Kind;
    const fs::path recordPath = signaturePath(location);
    // What the verdict depends on, taken before anything is read: a refusal is remembered only when
    // none of it changed while it was decided.
    struct stat status {};
    if (::fstat(program, &status) != 0 || !S_ISREG(status.st_mode))
        throw CodeSigningError(Kind::notSigned);
    const auto anchorIdentity = identityAt(anchor_);
    if (!anchorIdentity)
        throw CodeSigningError(Kind::noTrustAnchor);
    const auto recordIdentity = identityAt(recordPath);
    if (!recordIdentity && errno != ENOENT)
        throw CodeSigningError(Kind::notSigned);
    const Memory::Subject subject{FileIdentity::of(status), recordIdentity, *anchorIdentity};

    // An unsigned or unknown program is refused by what it was refused for before, and a signed one
    // accepted by what its record said, neither read again.
    if (const auto known = memory_->refusal(subject))
        throw CodeSigningError(*known, true);
    if (const auto known = memory_->acceptance(subject)) {
        if (requirement)
            requireSatisfied(*known, *requirement);
        return *known;
    }
    const auto unchanged = [&] {
        const auto programNow = FileIdentity::ofDescriptor(program);
        const auto anchorNow = identityAt(anchor_);
        return programNow && anchorNow &&
               Memory::Subject{*programNow, identityAt(recordPath), *anchorNow} == subject;
    };
    const auto refuse = [&](Kind kind) {
        if (unchanged())
            memory_->rememberRefusal(subject, kind);
        return CodeSigningError(kind);
    };

    if (!recordIdentity)
        throw refuse(Kind::notSigned);
    CodeSignatureRecord record;
    try {
        json::Json object = json::parseObject(readFile(recordPath, 65536));
        record.identifier = json::requireString(object, "identifier");
        record.teamIdentifier = json::requireString(object, "teamIdentifier");
        record.executableDigest = json::requireString(object, "executableDigest");
        record.signature = json::requireString(object, "signature");
    } catch (const FileError& error) {
        throw error.code() == EFBIG ? refuse(Kind::invalidSignature) : CodeSigningError(Kind::notSigned);
    } catch (const json::DecodingError&) {
        throw refuse(Kind::invalidSignature);
    }

    // Opened only now that it is read, which a known verdict spares: it must still be the file whose
    // identity the verdict is kept under.
    File anchorFile(std::fopen(anchor_.c_str(), "re"));
    if (!anchorFile || FileIdentity::ofDescriptor(::fileno(anchorFile.get())) != anchorIdentity)
        throw CodeSigningError(Kind::noTrustAnchor);
    Key anchor(PEM_read_PUBKEY(anchorFile.get(), nullptr, nullptr, nullptr));
    if (!anchor)
        throw CodeSigningError(Kind::noTrustAnchor);
    auto signature = base64Decode(record.signature);
    if (!signature)
        throw refuse(Kind::invalidSignature);
    std::string message = signedMessage(record);
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, anchor.get()) != 1 ||
        EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        throw refuse(Kind::invalidSignature);
    }
    // Before the program is read: a record for another program is refused whatever the program holds.
    if (requirement)
        requireSatisfied(record, *requirement);

    if (static_cast<std::uint64_t>(status.st_size) > kMaximumProgramBytes)
        throw refuse(Kind::tooBig);
    std::optional<std::string> digest = memory_->digest(subject.program);
    if (!digest) {
        try {
            digest = sha256Hex(program, location, abandoned);
        } catch (const FileError&) {
            throw CodeSigningError(Kind::notSigned);
        }
        if (!digest)
            throw runtime::CancellationError();
        // Kept only when nothing changed the file while it was read.
        if (FileIdentity::ofDescriptor(program) == subject.program)
            memory_->rememberDigest(subject.program, *digest);
    }
    if (*digest != record.executableDigest)
        throw refuse(Kind::invalidSignature);
    if (unchanged())
        memory_->rememberAcceptance(subject, record);
    return record;
}

bool CodeSigning::mustDigest(int program) const {
    const auto identity = FileIdentity::ofDescriptor(program);
    return !identity || !memory_->digest(*identity);
}

void CodeSigning::check(const fs::path& executable, std::string_view requirement) const {
    auto parsed = CodeRequirement::parse(requirement);
    if (!parsed)
        throw CodeSigningError(CodeSigningError::Kind::invalidRequirement);
    check(executable, *parsed);
}

void CodeSigning::check(const fs::path& executable, const CodeRequirement& requirement) const {
    const FileDescriptor program(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
    if (program.get() < 0)
        throw CodeSigningError(CodeSigningError::Kind::notSigned);
    verified(program.get(), executable, &requirement, {});
}

void CodeSigning::check(int program, const fs::path& location, const CodeRequirement& requirement,
                        std::stop_token abandoned) const {
    verified(program, location, &requirement, std::move(abandoned));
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
    CodeSignatureRecord record{identifier, teamIdentifier, *sha256Hex(program.get(), executable, {}), {}};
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
