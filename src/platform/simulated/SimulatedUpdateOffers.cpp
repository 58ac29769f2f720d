/*
 * Passes signed update offers through a single JSON file. One side signs a version with a private
 * Ed25519 key and replaces the file; the other is notified by the watch, removes the file,
 * verifies the signature with the public key and gets the version. Both sides build the signed
 * bytes with the same helper, which is what makes their signatures agree. There is no queue: a new
 * offer replaces one not yet taken.
 */
#include "platform/simulated/SimulatedUpdateOffers.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/Base64.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/FileWatchThread.hpp"
#include "foundation/Json.hpp"
#include "platform/simulated/SimulatedSoftwareUpdateController.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

// Raw Ed25519 private and public keys are equally long, so one length check serves both, and it
// cannot tell one kind from the other.
constexpr std::size_t kKeyBytes = 32;
// A file above this limit makes the read in take fail, and the offer is dropped.
constexpr std::size_t kMaxOfferBytes = 4096;

using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using Context = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

/// What the signature covers: a fixed label, so that no other signature of the key can pass for one.
std::string signedMessage(const std::string& version) {
    // Version "2.1" is signed as "zavrino-update-offer-v1\n2.1\n". Any change to this text makes
    // offers signed with the old text fail verification.
    return "zavrino-update-offer-v1\n" + version + "\n";
}

/// The 32 bytes that `text` (base64, maybe followed by a line break) stands for, or none.
std::optional<std::vector<std::uint8_t>> keyBytes(std::string_view text) {
    // generateKey ends its files with a newline: 32 bytes become 44 base64 characters plus that
    // newline, and the loop leaves the 44.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    auto bytes = base64Decode(text);
    if (!bytes || bytes->size() != kKeyBytes)
        return std::nullopt;
    return bytes;
}

// The result owns the key and is null when OpenSSL refuses the bytes, so callers test it before
// use.
Key rawKey(bool isPrivate, const std::vector<std::uint8_t>& bytes) {
    EVP_PKEY* key = isPrivate
                        ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size())
                        : EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size());
    return Key(key, EVP_PKEY_free);
}

}  // namespace

SimulatedUpdateOffers::SimulatedUpdateOffers(const Paths& paths)
    : file_(paths.simulatedMachine() / "software-update" / "offer.json") {}

void SimulatedUpdateOffers::generateKey(const fs::path& privateKeyFile, const fs::path& publicKeyFile) {
    std::vector<std::uint8_t> privateBytes(kKeyBytes);
    // Any 32 bytes make a valid Ed25519 private key, so the random bytes serve as they are and the
    // public key is derived from them.
    if (RAND_bytes(privateBytes.data(), static_cast<int>(privateBytes.size())) != 1)
        throw Error("could not make an update key");
    Key key = rawKey(true, privateBytes);
    std::vector<std::uint8_t> publicBytes(kKeyBytes);
    // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
    // second check against kKeyBytes.
    std::size_t length = publicBytes.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicBytes.data(), &length) != 1 ||
        length != kKeyBytes)
        throw Error("could not make an update key");
    // Mode 0600 keeps the private key to its owner; the public half may be read by everyone.
    atomicWrite(privateKeyFile, base64Encode(privateBytes) + "\n", 0600);
    atomicWrite(publicKeyFile, base64Encode(publicBytes) + "\n", 0644);
}

void SimulatedUpdateOffers::offer(const std::string& version, const fs::path& privateKeyFile) const {
    auto privateBytes = keyBytes(readFile(privateKeyFile, 1024));
    Key key = privateBytes ? rawKey(true, *privateBytes) : Key(nullptr, EVP_PKEY_free);
    if (!key)
        throw Error("the update key " + privateKeyFile.string() + " is not one");
    const std::string message = signedMessage(version);
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    Context context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing. For the same reason the message is
    // signed in one call instead of piece by piece.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        throw Error("could not sign the update offer");
    }
    json::Json object = json::Json::object();
    object["version"] = version;
    object["signature"] = base64Encode(std::span<const std::uint8_t>(signature.data(), length));
    createDirectories(file_.parent_path(), 0755);
    atomicWrite(file_, json::compact(object), 0644);
}

std::optional<std::string> SimulatedUpdateOffers::take(std::string_view publicKey) const {
    std::string text;
    try {
        text = readFile(file_, kMaxOfferBytes);
    } catch (const FileError& error) {
        if (error.isNotFound())
            return std::nullopt;
        std::error_code ignored;
        // The unreadable file is removed so that it does not come up again. A failure to remove it
        // is ignored, which leaves the read error as the one reported.
        fs::remove(file_, ignored);
        throw SoftwareUpdateError("The update offer could not be read: " + error.description());
    }
    std::error_code ignored;
    // Removed before it is parsed or verified, so a damaged or wrongly signed offer is not left
    // behind to be tried again.
    fs::remove(file_, ignored);

    std::string version;
    std::optional<std::vector<std::uint8_t>> signature;
    try {
        json::Json object = json::parseObject(text);
        version = json::requireString(object, "version");
        signature = base64Decode(json::requireString(object, "signature"));
    } catch (const json::DecodingError&) {
        throw SoftwareUpdateError("The update offer is damaged.");
    }
    auto keyData = keyBytes(publicKey);
    Key key = keyData ? rawKey(false, *keyData) : Key(nullptr, EVP_PKEY_free);
    const std::string message = signedMessage(version);
    Context context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The null checks come first because the calls after them use these objects. Verification
    // counts only when it returns 1: OpenSSL gives 0 for a wrong signature and may give a negative
    // number for other errors.
    if (!key || !signature || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        throw SoftwareUpdateError("The update is not signed with this application's update key.");
    }
    return version;
}

std::unique_ptr<NoticeSubscription> SimulatedUpdateOffers::watch(std::function<void()> onChange) const {
    // A notice says only that something happened to the file. The receiver calls take, which
    // returns none when no offer is there.
    return FileWatchThread::watchFile(file_, std::move(onChange));
}

}  // namespace zavrino::platform
