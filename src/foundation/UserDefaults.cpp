/*
 * Keeps property-list domains in memory and mirrors each to its own file. A domain is loaded at
 * its first use, and the getters answer from memory. Changes go to memory first and are noted as
 * pending, by key or for the whole domain; flush then puts them on disk, merging key changes into
 * a fresh read, writing a whole replacement without reading, or unlinking the file for a removal.
 * The notes are cleared once the disk step succeeds, so synchronize can retry what failed. A
 * domain pending as a whole has no pending keys.
 */
#include "foundation/UserDefaults.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "foundation/EarlierFile.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/PrintfFormat.hpp"
#include "foundation/UserDefaultsCoding.hpp"
#include "runtime/Numeric.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

/// Far larger than any real preferences; a bigger file is not ours.
constexpr std::size_t kMaxFileBytes = 32 * 1024 * 1024;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

// Compared by hand so that the process's locale has no say in what counts as white space.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view skipSpace(std::string_view text) {
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    return text;
}

bool textAsBool(std::string_view text) {
    text = skipSpace(text);
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
        text.remove_prefix(1);
    // Zeros are skipped so that the first other character decides: "007" comes down to "7" and is
    // true, "0.5" to ".5" and is false.
    while (!text.empty() && text.front() == '0')
        text.remove_prefix(1);
    return !text.empty() && std::string_view("YyTt123456789").find(text.front()) != std::string_view::npos;
}

std::int64_t textAsInteger(std::string_view text) {
    text = skipSpace(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Accumulated as a negative number, whose range is one larger.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    bool overflow = false;
    for (char c : text) {
        if (!isDigit(c))
            break;
        int digit = c - '0';
        // Tests whether value * 10 - digit would fall below kMin without computing it; division
        // truncates toward zero, which rounds this negative bound up. With value
        // -922337203685477580, digit 8 passes and gives exactly kMin, while digit 9 makes the
        // bound -922337203685477579 and counts as overflow.
        if (value < (kMin + digit) / 10) {
            // The flag stays set, so whatever later digits do to value no longer matters.
            overflow = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (overflow)
        return negative ? kMin : std::numeric_limits<std::int64_t>::max();
    // The digits 9223372036854775808 without a minus sign reach kMin, whose negation does not fit,
    // so they clamp to the maximum.
    if (!negative)
        return value == kMin ? std::numeric_limits<std::int64_t>::max() : -value;
    return value;
}

double textAsDouble(std::string_view text) {
    text = skipSpace(text);
    // The longest decimal number at the start: sign, digits, fraction, exponent.
    std::size_t end = 0;
    if (end < text.size() && (text[end] == '+' || text[end] == '-'))
        ++end;
    // Counts digits on both sides of the point, so ".5" and "5." are numbers while "." or "-"
    // alone gives 0. This check also keeps words that strtod would accept, such as "inf" and
    // "nan", from being read as numbers.
    std::size_t digits = 0;
    while (end < text.size() && isDigit(text[end]))
        ++end, ++digits;
    if (end < text.size() && text[end] == '.') {
        ++end;
        while (end < text.size() && isDigit(text[end]))
            ++end, ++digits;
    }
    if (digits == 0)
        return 0;
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        // The exponent is scanned with its own index and taken over only if it has a digit: "1e3"
        // is used whole, "1e" and "1e+" stop after the "1".
        std::size_t exponent = end + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-'))
            ++exponent;
        if (exponent < text.size() && isDigit(text[exponent])) {
            while (exponent < text.size() && isDigit(text[exponent]))
                ++exponent;
            end = exponent;
        }
    }
    // strtod in the C locale: the user's locale must not change what "2.5" means.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    // strtod needs a terminating zero, which a string_view does not promise; the cut also keeps it
    // from reading more than was scanned, such as the hexadecimal "0x10", which ends here after
    // "0".
    std::string number(text.substr(0, end));
    return strtod_l(number.c_str(), nullptr, cLocale);
}

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string utcStamp() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    // Sixteen characters for a four-digit year, without colons or slashes, so that it can be part
    // of a file name.
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

/// `values` with the changes not yet written applied on top.
template <class Pending>
PropertyDictionary withPending(PropertyDictionary values, const Pending& pending) {
    // The pending changes are only read, not used up, so they can be laid over every later read
    // until a write succeeds.
    for (const auto& [key, value] : pending) {
        if (value)
            values.insert_or_assign(key, *value);
        else
            values.erase(key);
    }
    return values;
}

void validateDomainName(std::string_view name) {
    // The name becomes a file name: a slash or a dot name would lead to another folder, and a zero
    // byte would end the path early in C calls.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("not a defaults domain name: " + std::string(name));
    }
}

}  // namespace

UserDefaults::UserDefaults(std::string domain, Paths paths, Logger logger,
                           std::span<const std::string_view> bookkeepingKeys)
    : domain_(std::move(domain)),
      paths_(std::move(paths)),
      logger_(std::move(logger)),
      bookkeepingKeys_(bookkeepingKeys.begin(), bookkeepingKeys.end()) {
    // Puts the own domain into the map, which lets find, set, removeObject and
    // dictionaryRepresentation use the result of the lookup unchecked. An unfit name throws out of
    // the constructor here.
    domainNamed(domain_);
}

// Text that does not decode answers false, an empty dictionary true.
bool UserDefaults::holdsOnlyBookkeeping(std::string_view text) const {
    const auto values = userdefaults::decodeDomain(text);
    if (!values)
        return false;
    for (const auto& [key, value] : *values) {
        if (bookkeepingKeys_.find(key) == bookkeepingKeys_.end())
            return false;
    }
    return true;
}

// Gives the domain's entry, loading it at the first call for a name; later calls do not look at
// the file. Map nodes do not move, so the reference stays good when other domains are added.
UserDefaults::Domain& UserDefaults::domainNamed(std::string_view name) {
    auto it = domains_.find(name);
    if (it != domains_.end())
        return it->second;
    validateDomainName(name);
    Domain& domain = domains_[std::string(name)];
    domain.file = paths_.userDefaultsFile(name);
    // Builds before the XDG places kept the domains elsewhere on this system; the first read takes such
    // a file over, so that a person's settings survive the update.
    // A start that had to leave the earlier file alone wrote its own keys at the new place: those do
    // not keep the earlier file out once it can be taken.
    if (const auto earlier = paths_.earlierUserDefaultsFile(name)) {
        EarlierFile::OnlyBookkeeping onlyBookkeeping;
        // Other domains get no such test, since the bookkeeping keys belong to this object's
        // domain. The takeover must come before the reload below, which then reads whatever file
        // it left in place.
        if (name == domain_)
            onlyBookkeeping = [this](std::string_view text) { return holdsOnlyBookkeeping(text); };
        EarlierFile(*earlier, kMaxFileBytes, std::move(onlyBookkeeping)).takeOver(domain.file, logger_);
    }
    reload(domain);
    return domain;
}

// Takes a stat, reads, and takes a second stat, so that content and stamp belong to the same
// version of the file. On unreadable the values in memory stay as they were; on the other outcomes
// the domain is usable and flush may write.
UserDefaults::Load UserDefaults::reload(Domain& domain) {
    // A file replaced while it is read is read again; three changes in a row is someone else's fault.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat before {};
        if (::stat(domain.file.c_str(), &before) != 0) {
            int code = errno;
            if (code == ENOENT || code == ENOTDIR) {
                // Without a stamp there was no file before either, so values already in memory,
                // such as a first set awaiting its write, are left alone.
                if (domain.stamp) {
                    // Another process removed the domain.
                    domain.stamp.reset();
                    domain.exists = false;
                    domain.values = withPending({}, domain.pendingKeys);
                }
                domain.unreadable = false;
                return Load::missing;
            }
            logger_.error("User defaults file %s could not be examined: %s", domain.file.string(),
                          std::string(FileError("stat", domain.file, code).description()));
            domain.unreadable = true;
            return Load::unreadable;
        }
        FileStamp stamp{before.st_dev, before.st_ino, before.st_size, nanoseconds(before.st_mtim),
                        nanoseconds(before.st_ctim)};
        // Always read: file times are coarse and inodes are reused, so an unchanged look proves nothing,
        // and a preferences file is small.
        std::string text;
        bool tooLarge = false;
        try {
            text = readFile(domain.file, kMaxFileBytes);
        } catch (const FileError& error) {
            if (error.code() == EFBIG) {
                // Not an error yet: the file must still pass the second stat before it is treated
                // as damaged.
                tooLarge = true;
            } else if (error.isNotFound()) {
                // The file vanished after the first stat; the next attempt finds either its
                // replacement or nothing.
                continue;
            } else {
                logger_.error("User defaults file %s could not be read: %s", domain.file.string(),
                              error.description());
                domain.unreadable = true;
                return Load::unreadable;
            }
        }
        struct stat after {};
        // A difference means the text may come from another version than the stamp, so the attempt
        // is dropped.
        if (::stat(domain.file.c_str(), &after) != 0 || after.st_ino != before.st_ino ||
            after.st_dev != before.st_dev || nanoseconds(after.st_mtim) != stamp.modifiedNanoseconds ||
            after.st_size != before.st_size) {
            continue;
        }

        std::optional<PropertyDictionary> values;
        if (!tooLarge)
            values = userdefaults::decodeDomain(text);
        if (!values) {
            Aside aside = moveAside(domain.file, stamp, tooLarge ? "too large" : "not a defaults file");
            // Another process has put a new file in place, which deserves a reading of its own.
            if (aside == Aside::replaced)
                continue;
            if (aside == Aside::failed) {
                // The damaged file is still at its place, and this result keeps flush from writing
                // key changes over it.
                domain.unreadable = true;
                return Load::unreadable;
            }
            domain.stamp.reset();
            domain.exists = false;
            domain.unreadable = false;
            // The file's content is gone from the domain, but changes made in this process and not
            // yet written survive.
            domain.values = withPending({}, domain.pendingKeys);
            return Load::corrupt;
        }
        domain.values = withPending(std::move(*values), domain.pendingKeys);
        domain.stamp = stamp;
        domain.exists = true;
        domain.unreadable = false;
        return Load::loaded;
    }
    logger_.error("User defaults file %s kept changing while it was read", domain.file.string());
    domain.unreadable = true;
    return Load::unreadable;
}

UserDefaults::Aside UserDefaults::moveAside(const fs::path& file, const FileStamp& stamp,
                                            std::string_view reason) {
    // Compares identity again just before the rename, so that a good file that has meanwhile
    // replaced the damaged one is not moved away.
    struct stat now {};
    if (::stat(file.c_str(), &now) != 0 || now.st_ino != stamp.inode || now.st_dev != stamp.device)
        return Aside::replaced;
    // Never over an earlier copy kept aside.
    std::optional<fs::path> aside;
    std::string detail;
    try {
        // Qualified, because the plain name would find this member function instead of the free
        // one.
        aside = platform::moveAside(file, ".corrupt-" + utcStamp());
    } catch (const FileError& error) {
        detail = ": " + error.description();
    }
    // Reached without a path either after an exception, whose text is in detail, or when the call
    // itself gave none.
    if (!aside) {
        logger_.error("User defaults file %s is damaged (%s) and could not be moved aside%s", file.string(),
                      reason, detail);
        return Aside::failed;
    }
    logger_.error("User defaults file %s is damaged (%s); kept as %s, starting empty", file.string(), reason,
                  aside->filename().string());
    return Aside::moved;
}

// Chooses among three ways: unlink for a removed domain, a plain write for a replaced one, and
// reread plus write for changed keys. On failure the pending marks stay, so a later change or
// synchronize tries again.
bool UserDefaults::flush(Domain& domain) {
    if (!domain.pendingWhole && domain.pendingKeys.empty())
        return true;
    if (domain.pendingWhole && !domain.exists) {
        // A file that is already absent counts as removed.
        if (::unlink(domain.file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
            // Saved at once, since building the message may change errno.
            int code = errno;
            logger_.error("User defaults domain file %s could not be removed: %s", domain.file.string(),
                          FileError("unlink", domain.file, code).description());
            return false;
        }
        domain.stamp.reset();
        domain.unreadable = false;
        domain.pendingWhole = false;
        return true;
    }
    // Key changes go on top of whatever another process has written since.
    if (!domain.pendingWhole && reload(domain) == Load::unreadable)
        return false;
    return writeFile(domain);
}

bool UserDefaults::writeFile(Domain& domain) {
    try {
        createDirectories(domain.file.parent_path(), kFolderMode);
        // Must come before any state is changed: if it throws, the pending marks still describe
        // what the disk lacks.
        atomicWrite(domain.file, userdefaults::encodeDomain(domain.values), kFileMode);
    } catch (const FileError& error) {
        logger_.error("User defaults file %s could not be written: %s", domain.file.string(),
                      error.description());
        return false;
    }
    struct stat written {};
    if (::stat(domain.file.c_str(), &written) == 0) {
        domain.stamp = FileStamp{written.st_dev, written.st_ino, written.st_size,
                                 nanoseconds(written.st_mtim), nanoseconds(written.st_ctim)};
    } else {
        // The write itself succeeded, so the changes are no longer pending even though the file's
        // version is unknown.
        domain.stamp.reset();
    }
    domain.exists = true;
    domain.unreadable = false;
    domain.pendingKeys.clear();
    domain.pendingWhole = false;
    return true;
}

// The pointer leads into the domain's own dictionary and is good only until the next change or
// reload, so the getters copy what they return.
const PropertyValue* UserDefaults::find(std::string_view key) const {
    const Domain& own = domains_.find(domain_)->second;
    auto it = own.values.find(key);
    return it == own.values.end() ? nullptr : &it->second;
}

std::optional<PropertyValue> UserDefaults::objectForKey(std::string_view key) const {
    const PropertyValue* value = find(key);
    if (value == nullptr)
        return std::nullopt;
    return *value;
}

bool UserDefaults::boolForKey(std::string_view key) const {
    const PropertyValue* value = find(key);
    if (value == nullptr)
        return false;
    if (const bool* b = value->asBool())
        return *b;
    if (const std::int64_t* i = value->asInteger())
        return *i != 0;
    // NaN compares unequal to 0 and would otherwise count as true.
    if (const double* d = value->asReal())
        return *d != 0 && !std::isnan(*d);
    if (const std::string* s = value->asString())
        return textAsBool(*s);
    return false;
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const {
    const PropertyValue* value = find(key);
    if (value == nullptr)
        return 0;
    if (const bool* b = value->asBool())
        return *b ? 1 : 0;
    if (const std::int64_t* i = value->asInteger())
        return *i;
    if (const double* d = value->asReal())
        return runtime::clampedWhole<std::int64_t>(*d);
    if (const std::string* s = value->asString())
        return textAsInteger(*s);
    return 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
    const PropertyValue* value = find(key);
    if (value == nullptr)
        return 0;
    if (const bool* b = value->asBool())
        return *b ? 1 : 0;
    if (const std::int64_t* i = value->asInteger())
        return static_cast<double>(*i);
    if (const double* d = value->asReal())
        return *d;
    if (const std::string* s = value->asString())
        return textAsDouble(*s);
    return 0;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    const PropertyValue* value = find(key);
    if (value == nullptr)
        return std::nullopt;
    if (const std::string* s = value->asString())
        return *s;
    if (const bool* b = value->asBool())
        return *b ? "1" : "0";
    if (const std::int64_t* i = value->asInteger())
        return std::to_string(*i);
    if (const double* d = value->asReal())
        return numberText(*d);
    return std::nullopt;
}

std::optional<PropertyData> UserDefaults::dataForKey(std::string_view key) const {
    const PropertyValue* value = find(key);
    if (value == nullptr || value->asData() == nullptr)
        return std::nullopt;
    return *value->asData();
}

void UserDefaults::set(PropertyValue value, std::string_view key) {
    Domain& own = domains_.find(domain_)->second;
    // Needed when an earlier removal is still pending: with exists left false, flush would unlink
    // the file instead of writing the new value.
    own.exists = true;
    // With the whole domain pending, values is written entire and needs no note by key. The copy
    // is taken here because the value is moved away just below.
    if (!own.pendingWhole)
        own.pendingKeys.insert_or_assign(std::string(key), value);
    own.values.insert_or_assign(std::string(key), std::move(value));
    // The result is dropped on purpose of the interface: memory already has the value, and a
    // failed write was logged and stays pending.
    flush(own);
}

void UserDefaults::removeObject(std::string_view key) {
    Domain& own = domains_.find(domain_)->second;
    if (auto it = own.values.find(key); it != own.values.end())
        own.values.erase(it);
    else if (own.stamp == std::nullopt && own.pendingKeys.find(key) == own.pendingKeys.end())
        return;  // no file and never set: nothing to remove anywhere
    if (!own.pendingWhole)
        own.pendingKeys.insert_or_assign(std::string(key), std::nullopt);
    flush(own);
}

PropertyDictionary UserDefaults::dictionaryRepresentation() const {
    // A copy, which includes changes that have not reached the disk.
    return domains_.find(domain_)->second.values;
}

std::optional<PropertyDictionary> UserDefaults::persistentDomain(std::string_view name) {
    // Answers from memory after the first call for a name; changes by other processes show up
    // after synchronize or a key change.
    const Domain& domain = domainNamed(name);
    if (!domain.exists)
        return std::nullopt;
    return domain.values;
}

void UserDefaults::setPersistentDomain(PropertyDictionary values, std::string_view name) {
    Domain& domain = domainNamed(name);
    domain.values = std::move(values);
    domain.exists = true;
    // Earlier key changes are superseded; kept, they would break the rule that a wholly pending
    // domain has none.
    domain.pendingKeys.clear();
    domain.pendingWhole = true;
    flush(domain);
}

void UserDefaults::removePersistentDomain(std::string_view name) {
    Domain& domain = domainNamed(name);
    domain.values.clear();
    // Together with pendingWhole this marks a removal, which flush carries out by unlinking.
    domain.exists = false;
    domain.pendingKeys.clear();
    domain.pendingWhole = true;
    flush(domain);
}

bool UserDefaults::synchronize() {
    bool ok = true;
    for (auto& [name, domain] : domains_) {
        if (domain.pendingWhole || !domain.pendingKeys.empty()) {
            // The flush stands first so that it still runs after an earlier domain has failed; the
            // other order would skip it.
            ok = flush(domain) && ok;
        } else if (reload(domain) == Load::unreadable) {
            ok = false;
        }
    }
    return ok;
}

}  // namespace zavrino::platform
