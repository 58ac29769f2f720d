#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "foundation/Logger.hpp"
#include "foundation/Paths.hpp"
#include "foundation/PropertyValue.hpp"
#include "foundation/UserDefaultsAccess.hpp"

namespace zavrino::platform {

/// The application's own defaults domain.
inline constexpr std::string_view kApplicationDefaultsDomain = "com.quillmarsh.zavrino";

/// The user's defaults: property-list values under text keys, kept per domain in one file each
/// (Paths::userDefaultsFile, mode 0600, replaced atomically so another process reads the old or the new
/// file, never a part; the text is described in UserDefaultsCoding.hpp).
///
/// The object reads its own domain when it is built and keeps it in memory; every read is answered from
/// memory. Every change is written at once: the file is read again first (another process may have
/// replaced it), the changed keys are applied on top, and the result becomes the file and the memory.
/// `synchronize` writes changes whose writing failed and takes in other processes' changes. There is no
/// lock between processes: two processes changing a domain at the same instant can lose one change.
///
/// A file that is not a defaults file is never written over: it is logged at error level, renamed to
/// "<file name>.corrupt-<UTC time>" beside itself, and the domain starts empty. A file that cannot be read
/// (for example for its permissions) is logged and left alone; changed keys stay in memory until it can be
/// read (replacing or removing the whole domain still goes ahead: that is what the caller asked for).
///
/// On this Linux system, when a domain is first read, the file that builds before the XDG places kept in
/// "~/Library/Preferences" is taken over first, as EarlierFile describes. A file of this object's domain
/// that holds none but the `bookkeepingKeys` (which the application writes for itself at a start, whatever
/// the person has set) is no newer than the earlier file.
///
/// Not thread-safe: one thread (the application's main thread) uses an object. Never throws for file
/// trouble; failures are logged.
///
/// Reading rules of the typed getters (those of the platform's defaults):
/// - boolForKey: a Boolean as it is; a number is true when it is not zero (NaN is false); text is read
///   like the platform's text-to-Boolean conversion: after leading white space, an optional sign and any
///   zeros, true when the next character is one of "YyTt123456789", otherwise false. So "YES", "yes", "Y",
///   "true", "TRUE", "1", "42", "-1", "007" are true; "NO", "false", "0", "", "0.5", "on" are false.
///   Anything else, or a missing key, is false.
/// - integerForKey: an integer as it is; a double truncated toward zero (3.9 → 3, -3.9 → -3), clamped to
///   the 64-bit range, NaN → 0; a Boolean 1 or 0; text read as a decimal integer prefix after leading
///   white space and an optional sign, the rest ignored ("12abc" → 12, "3.9" → 3, " -7" → -7, "abc" → 0),
///   clamped to the 64-bit range. Anything else, or a missing key, is 0.
/// - doubleForKey: a number as its double; a Boolean 1.0 or 0.0; text read as a decimal number prefix
///   (sign, digits, fraction, exponent) after leading white space, the rest ignored ("2.5kg" → 2.5,
///   "1e3" → 1000, "abc" → 0, too large → ±infinity). Anything else, or a missing key, is 0.
/// - stringForKey: text as it is; a number as its text ("42", "3.5", "2" for 2.0, the shortest text that
///   reads back as the same double); a Boolean as "1" or "0" (the platform keeps Booleans as numbers).
///   Anything else, or a missing key, is none.
/// - dataForKey: data only; anything else is none. objectForKey: the stored value of any kind.
class UserDefaults final : public UserDefaultsAccess {
  public:
    /// The defaults of `domain` as `paths` places them. Reads the domain's file now.
    UserDefaults(std::string domain, Paths paths,
                 Logger logger = Logger(std::string(kApplicationDefaultsDomain), "UserDefaults"),
                 std::span<const std::string_view> bookkeepingKeys = {});

    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& domain() const { return domain_; }

    std::optional<PropertyValue> objectForKey(std::string_view key) const override;
    bool boolForKey(std::string_view key) const override;
    std::int64_t integerForKey(std::string_view key) const;
    double doubleForKey(std::string_view key) const;
    std::optional<std::string> stringForKey(std::string_view key) const override;
    std::optional<PropertyData> dataForKey(std::string_view key) const override;

    /// Stores `value` under `key` in this object's domain and writes the domain.
    void set(PropertyValue value, std::string_view key) override;
    /// Removes `key` from this object's domain and writes the domain (nothing is written when the key
    /// is absent).
    void removeObject(std::string_view key) override;

    /// Every key and value of this object's domain.
    PropertyDictionary dictionaryRepresentation() const;

    /// The whole dictionary of a domain (this object's own or any other), or none when the domain has no
    /// file and was never set. Domain names are plain file names: not empty, no "/", not "." or "..";
    /// other names throw std::invalid_argument.
    std::optional<PropertyDictionary> persistentDomain(std::string_view name);
    /// Replaces a domain wholly with `values` and writes it.
    void setPersistentDomain(PropertyDictionary values, std::string_view name);
    /// Removes a domain and its file.
    void removePersistentDomain(std::string_view name);

    /// Writes every change not yet written and reads every domain again, taking in other processes'
    /// changes. True when everything is on disk and up to date.
    bool synchronize();

  private:
    /// What identifies one version of a file: an atomic replace gives a new inode and new times.
    struct FileStamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modifiedNanoseconds = 0;
        std::int64_t changedNanoseconds = 0;
        bool operator==(const FileStamp&) const = default;
    };

    struct Domain {
        std::filesystem::path file;
        PropertyDictionary values;
        /// The domain has a file or was set in this process.
        bool exists = false;
        /// The file's version as last read or written; none when there was no file.
        std::optional<FileStamp> stamp;
        /// The file could not be read; it is not written over until it can.
        bool unreadable = false;
        /// Key changes not yet on disk (none means removed).
        std::map<std::string, std::optional<PropertyValue>, std::less<>> pendingKeys;
        /// The whole domain was replaced or removed and that is not yet on disk.
        bool pendingWhole = false;
    };

    enum class Load { loaded, missing, corrupt, unreadable };
    enum class Aside { moved, replaced, failed };

    Domain& domainNamed(std::string_view name);
    const PropertyValue* find(std::string_view key) const;
    /// Reads the file into `domain`, with the changes not yet written on top.
    Load reload(Domain& domain);
    /// Renames a damaged file out of the way, unless it has been replaced since it was read.
    Aside moveAside(const std::filesystem::path& file, const FileStamp& stamp, std::string_view reason);
    /// Puts the domain's pending changes on disk; true when nothing is left pending.
    bool flush(Domain& domain);
    bool writeFile(Domain& domain);

    /// Whether `text` is a defaults file that holds none but the bookkeeping keys.
    bool holdsOnlyBookkeeping(std::string_view text) const;

    std::string domain_;
    Paths paths_;
    Logger logger_;
    std::set<std::string, std::less<>> bookkeepingKeys_;
    std::map<std::string, Domain, std::less<>> domains_;
};

}  // namespace zavrino::platform
