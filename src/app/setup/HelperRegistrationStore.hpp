#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/setup/HelperRegistrationConfirmation.hpp"
#include "app/setup/HelperRegistrationIntent.hpp"
#include "app/setup/HelperRegistrationPhase.hpp"
#include "app/setup/InstallationStamp.hpp"
#include "app/setup/SetupIssue.hpp"
#include "foundation/UserDefaultsAccess.hpp"
#include "runtime/Uuid.hpp"

namespace zavrino {

/// The background-service setup's memory across relaunches and updates: which installation last
/// confirmed the service healthy, which management operation was left unfinished, whether the one
/// automatic re-registration for an installation was tried, and the last failure. One record, stored as
/// compact JSON data under "lidHelperRegistrationV1"; loading migrates two older keys into it, and every
/// write is read back.
///
/// A stored value this version cannot read (damaged, another schema version, not data) leaves the store
/// read-only with a failure, and the value untouched until something outside the application removes
/// the key: it may be the record of another version of the application. A write that does not read back
/// byte for byte also makes the store read-only, for the rest of the process. Nothing throws or logs;
/// `isWritable` tells.
///
/// Used only on the main executor's thread; the setup is its only user and changes `record()` directly
/// before calling `save`.
class HelperRegistrationStore {
  public:
    static constexpr std::string_view kDefaultsKey = "lidHelperRegistrationV1";
    /// The older layout's keys: the pending step's name and the last failure's text.
    static constexpr std::string_view kLegacyPendingKey = "lidHelperPendingRegistration";
    static constexpr std::string_view kLegacyFailureKey = "lidHelperManagementFailure";
    static constexpr std::int64_t kSchemaVersion = 1;
    /// The failure's detail when the stored value cannot be used.
    static constexpr std::string_view kUnusableRecordDetail =
        "Unsupported or damaged helper registration record";

    /// An unfinished registration, removal or repair.
    struct Pending {
        /// The installation the operation was started for.
        InstallationStamp target;
        HelperRegistrationPhase phase;
        HelperRegistrationIntent intent;
        /// A new value for every new or restarted operation.
        Uuid operationID;

        friend bool operator==(const Pending&, const Pending&) = default;
    };

    /// The stored record. JSON members named as the fields; absent optionals left out and null read as
    /// absent; the operation identifier in upper case.
    struct Record {
        std::int64_t schemaVersion = kSchemaVersion;
        /// The installation for which the service was last confirmed healthy.
        std::optional<InstallationStamp> lastHealthyStamp;
        std::optional<HelperRegistrationConfirmation> confirmation;
        std::optional<Pending> pending;
        /// The installation for which the one automatic re-registration was already started.
        std::optional<InstallationStamp> automaticAttemptedStamp;
        /// The last management failure, kept until cleared.
        std::optional<SetupIssue> failure;

        /// The compact JSON text.
        std::string encode() const;
        /// Throws json::DecodingError when the text is not such an object, a required member is missing,
        /// a value has the wrong type or a text names no case of its enumeration. Any schema version is
        /// read; the caller decides.
        static Record decode(std::string_view text);

        friend bool operator==(const Record&, const Record&) = default;
    };

    /// Loads the record, or builds it from the older keys (saving it only when they held something).
    /// `stamp` is the running installation, the target of a migrated pending operation.
    HelperRegistrationStore(platform::UserDefaultsAccess& defaults, const InstallationStamp& stamp);

    HelperRegistrationStore(const HelperRegistrationStore&) = delete;
    HelperRegistrationStore& operator=(const HelperRegistrationStore&) = delete;

    /// `stamp` as the record stores it and reads it back. Text that is not valid UTF-8 is stored with
    /// its invalid bytes replaced, so an installation is compared with a stored stamp in this form.
    static InstallationStamp storedForm(const InstallationStamp& stamp);

    Record& record() { return record_; }
    const Record& record() const { return record_; }
    /// Writes are allowed and the last one read back identically.
    bool isWritable() const { return writable_; }

    /// Writes the record, when writable, and reads it back.
    void save();
    /// Advances the pending operation, if any, to `phase` and saves; without one nothing happens.
    void setPhase(HelperRegistrationPhase phase);
    /// Whether the automatic re-registration was already started for `stamp`.
    bool hasAttemptedAutomatically(const InstallationStamp& stamp) const;
    /// Records a confirmed healthy state: drops the pending operation and the failure (the automatic
    /// attempt stays), removes the older keys (also when read-only) and saves.
    void markHealthy(const InstallationStamp& stamp, HelperRegistrationConfirmation confirmation);
    /// Forgets everything but the schema version, removes the older keys and saves.
    void clear();

  private:
    void load(const InstallationStamp& stamp);
    void removeLegacyKeys();

    platform::UserDefaultsAccess& defaults_;
    Record record_;
    bool writable_ = true;
};

}  // namespace zavrino
