#include "platform/xpc/CodeSigning.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "foundation/Base64.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Json.hpp"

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

/// Digests the file as it streams past a small buffer: the daemon checks every client this way, and
/// holding a whole executable in memory per check would leave each serving thread's heap megabytes larger.
std::string sha256Hex(const fs::path& path) {
    File file(std::fopen(path.c_str(), "re"));
    if (!file)
        throw FileError("open", path, errno);
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw CodeSigningError(CodeSigningError::Kind::invalidSignature);
    unsigned char buffer[16384];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        if (EVP_DigestUpdate(context.get(), buffer, count) != 1)
            throw CodeSigningError(CodeSigningError::Kind::invalidSignature);
    }
    if (std::ferror(file.get()))
        throw FileError("read", path, errno);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        throw CodeSigningError(CodeSigningError::Kind::invalidSignature);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0F]);
    }
    return hex;
}

std::string signedMessage(const CodeSignatureRecord& record) {
    return "zavrino-code-signature-v1\n" + record.identifier + "\n" + record.teamIdentifier + "\n" +
           record.executableDigest + "\n";
}

}  // namespace

CodeSigningError::CodeSigningError(Kind kind) : Error(describe(kind)), kind_(kind) {}

CodeSigning::CodeSigning(fs::path anchorPublicKey) : anchor_(std::move(anchorPublicKey)) {}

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
    CodeSignatureRecord record;
    try {
        json::Json object = json::parseObject(readFile(signaturePath(executable), 65536));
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
    std::string digest;
    try {
        digest = sha256Hex(executable);
    } catch (const FileError&) {
        throw CodeSigningError(CodeSigningError::Kind::notSigned);
    }
    if (digest != record.executableDigest)
        throw CodeSigningError(CodeSigningError::Kind::invalidSignature);
    return record;
}

void CodeSigning::check(const fs::path& executable, std::string_view requirement) const {
    auto parsed = CodeRequirement::parse(requirement);
    if (!parsed)
        throw CodeSigningError(CodeSigningError::Kind::invalidRequirement);
    check(executable, *parsed);
}

void CodeSigning::check(const fs::path& executable, const CodeRequirement& requirement) const {
    // Every record that verifies chains to the machine's anchor, so "anchor apple generic" holds for it.
    CodeSignatureRecord record = verify(executable);
    if ((requirement.identifier && *requirement.identifier != record.identifier) ||
        (requirement.teamIdentifier && *requirement.teamIdentifier != record.teamIdentifier)) {
        throw CodeSigningError(CodeSigningError::Kind::requirementNotSatisfied);
    }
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

    CodeSignatureRecord record{identifier, teamIdentifier, sha256Hex(executable), {}};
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
