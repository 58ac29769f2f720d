#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/NoticeSubscription.hpp"
#include "foundation/Paths.hpp"
#include "runtime/Error.hpp"

namespace zavrino::platform {

/// Updates offered on the simulated machine. The control tool leaves an offer (a version, signed with
/// the build's update key) where the machine's software-update framework picks it up; the framework
/// offers it only when the signature verifies against the public key in the application's information
/// property list, as a real one installs only what its feed's key signed. The build's update key is a
/// pair of small files made once per build folder and never committed: the private key (base64 of its
/// 32 Ed25519 bytes, mode 0600) and the public key (base64 of its 32 bytes, the form the information
/// property list carries). Any thread; the files are the only state.
class SimulatedUpdateOffers {
  public:
    explicit SimulatedUpdateOffers(const Paths& paths);

    /// Where a waiting offer lies: "<machine>/software-update/offer.json".
    std::filesystem::path file() const { return file_; }

    /// Leaves an offer of `version` (replacing one still waiting), signed with the private key in
    /// `privateKeyFile`. Throws Error when the key cannot be read or the offer not written.
    void offer(const std::string& version, const std::filesystem::path& privateKeyFile) const;
    /// Takes the waiting offer (its file goes, whatever it holds) and answers its version when
    /// `publicKey` (base64 of 32 bytes) verifies its signature. None when no offer waits; throws
    /// SoftwareUpdateError, with the reason, for an offer that cannot be read or that the key did not sign.
    std::optional<std::string> take(std::string_view publicKey) const;
    /// Calls `onChange`, on a thread of its own, whenever an offer may have arrived.
    std::unique_ptr<NoticeSubscription> watch(std::function<void()> onChange) const;

    /// Makes a new update key pair (see above). Throws Error.
    static void generateKey(const std::filesystem::path& privateKeyFile,
                            const std::filesystem::path& publicKeyFile);

  private:
    std::filesystem::path file_;
};

}  // namespace zavrino::platform
