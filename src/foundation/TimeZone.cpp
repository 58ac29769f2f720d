/*
 * Answers which UTC offset applies at an instant, and which instant a local clock reading means. A
 * zone comes from compiled zone file bytes or from a POSIX rule string; both end up in one shared
 * Data record holding a sorted transition table, the offsets it refers to and an optional rule.
 * Lookups search the table up to its last transition and hand later instants to the rule, which
 * works out the two changes of the year in question. Malformed input throws TimeZoneError while
 * the zone is being built, so lookups rely on the checked table without testing it again.
 */
#include "foundation/TimeZone.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "foundation/FileSystem.hpp"

namespace zavrino::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDay = 86400;
// Zone files are a few kilobytes; anything near this is not one.
constexpr std::size_t kMaxZoneFileBytes = 1 << 20;

std::int64_t daysFromCivil(int year, unsigned month, unsigned day) {
    using namespace std::chrono;
    return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}}
        .time_since_epoch()
        .count();
}

// Calendar year in UTC of an instant; callers add an offset first to get a local year.
int yearOf(std::int64_t unixSeconds) {
    using namespace std::chrono;
    // Beyond about ±28,000 years the calendar types overflow; the rule repeats every year anyway.
    constexpr std::int64_t kLimit = 880'000'000'000;
    unixSeconds = std::clamp(unixSeconds, -kLimit, kLimit);
    // Division rounds toward zero, so a negative remainder takes one more day off. Second -1 gives
    // day -1, which is in 1969, where plain division would give day 0 and 1970.
    std::int64_t days = unixSeconds / kDay - (unixSeconds % kDay < 0 ? 1 : 0);
    return static_cast<int>(year_month_day{sys_days{std::chrono::days{days}}}.year());
}

bool isLeapYear(int year) {
    return std::chrono::year{year}.is_leap();
}

// One date of a POSIX rule: "Jn" (1…365, February 29 never counted), "n" (0…365, counted) or "Mm.w.d".
struct RuleDate {
    enum class Kind { julianNoLeap, julianZeroBased, monthWeekDay };
    Kind kind = Kind::monthWeekDay;
    int day = 0;  // Jn, n; or d (0 = Sunday) of Mm.w.d
    int month = 0;
    int week = 0;

    // Days since the epoch of the rule's date in `year`.
    std::int64_t daysIn(int year) const {
        switch (kind) {
            case Kind::julianNoLeap: {
                // Day 60 means March 1 in every year. Its zero-based index is 59, which in a leap
                // year is February 29, so from there on one day is added.
                int zeroBased = day - 1;
                if (isLeapYear(year) && day >= 60)
                    ++zeroBased;
                return daysFromCivil(year, 1, 1) + zeroBased;
            }
            // Counts February 29, so 59 is that day in a leap year and March 1 otherwise. In a
            // common year 365 runs over into January 1 of the next.
            case Kind::julianZeroBased:
                return daysFromCivil(year, 1, 1) + day;
            case Kind::monthWeekDay: {
                std::int64_t first = daysFromCivil(year, static_cast<unsigned>(month), 1);
                // 1970-01-01 was a Thursday (weekday 4).
                int firstWeekday = static_cast<int>(((first % 7) + 7 + 4) % 7);
                // The first wanted weekday of the month, moved on by whole weeks. For M3.2.0 in
                // 2024, March 1 is a Friday (5), so this is 1 + 2 + 7 = March 10.
                int dayOfMonth = 1 + (day - firstWeekday + 7) % 7 + (week - 1) * 7;
                auto length = static_cast<int>(static_cast<unsigned>(
                    (std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                     std::chrono::last)
                        .day()));
                // Week 5 means the last such weekday, which may be the fourth. For M10.5.0 in 2024
                // the sum is 34, past the 31 days of October, so it steps back to 27.
                while (dayOfMonth > length)
                    dayOfMonth -= 7;
                return first + dayOfMonth - 1;
            }
        }
        return 0;
    }
};

// Offsets here count east as positive, the reverse of the sign in the rule's text; RuleParser
// negates them while reading.
struct PosixRule {
    int standardOffset = 0;  // seconds east of UTC
    bool hasDaylight = false;
    int daylightOffset = 0;
    RuleDate start, end;
    int startTime = 2 * 3600, endTime = 2 * 3600;  // local clock time of each change

    int offsetAt(std::int64_t t) const {
        if (!hasDaylight)
            return standardOffset;
        int year = yearOf(t + standardOffset);
        // Each change is stated in the clock time in force just before it, so the start is
        // converted with the standard offset and the end with the daylight one. For EST5EDT in
        // 2024 that gives March 10 07:00 UTC and November 3 06:00 UTC.
        std::int64_t begins = start.daysIn(year) * kDay + startTime - standardOffset;
        std::int64_t ends = end.daysIn(year) * kDay + endTime - daylightOffset;
        // When the start falls later in the year than the end, as in the southern hemisphere,
        // daylight time spans the new year, and standard time is the stretch from the end to the
        // start. Both ranges include their first second and exclude their last bound.
        bool daylight = begins < ends ? (t >= begins && t < ends) : !(t >= ends && t < begins);
        return daylight ? daylightOffset : standardOffset;
    }
};

// Recursive descent over the rule text with one cursor. Each helper moves the cursor past what it
// accepts; a failure ends the whole parse, so nothing rewinds after a partial match.
class RuleParser {
  public:
    explicit RuleParser(std::string_view text) : text_(text) {}

    // Reads name, offset, then optionally a daylight name, its offset and two dates.
    // "EST5EDT,M3.2.0,M11.1.0" gives a standard offset of -18000 and a daylight offset of -14400.
    std::optional<PosixRule> parse() {
        PosixRule rule;
        if (!name())
            return std::nullopt;
        auto standard = offset(24);
        if (!standard)
            return std::nullopt;
        rule.standardOffset = -*standard;
        if (atEnd())
            return rule;
        if (!name())
            return std::nullopt;
        rule.hasDaylight = true;
        // One hour ahead of standard time unless an explicit offset follows the daylight name.
        rule.daylightOffset = rule.standardOffset + 3600;
        if (!atEnd() && peek() != ',') {
            auto daylight = offset(24);
            if (!daylight)
                return std::nullopt;
            rule.daylightOffset = -*daylight;
        }
        if (atEnd()) {
            // The rule the C library assumes when a zone names daylight time but no dates.
            rule.start = {RuleDate::Kind::monthWeekDay, 0, 3, 2};
            rule.end = {RuleDate::Kind::monthWeekDay, 0, 11, 1};
            return rule;
        }
        if (!change(rule.start, rule.startTime) || !change(rule.end, rule.endTime))
            return std::nullopt;
        // Trailing text makes the whole rule invalid; it is not ignored.
        if (!atEnd())
            return std::nullopt;
        return rule;
    }

  private:
    // ",date[/time]": one change of the clocks; the time keeps its default when left out.
    bool change(RuleDate& when, int& time) {
        if (!consume(','))
            return false;
        auto parsed = date();
        if (!parsed)
            return false;
        when = *parsed;
        if (consume('/')) {
            // The hour may be signed and go far beyond 24, which moves the change to another day:
            // "/-1" is 23:00 on the day before, "/26" is 02:00 on the day after.
            auto clock = offset(167);
            if (!clock)
                return false;
            time = *clock;
        }
        return true;
    }

    bool atEnd() const { return position_ >= text_.size(); }
    // Requires that the cursor is not at the end; callers test atEnd() first.
    char peek() const { return text_[position_]; }
    bool consume(char c) {
        if (atEnd() || peek() != c)
            return false;
        ++position_;
        return true;
    }

    // Checks a zone abbreviation and steps over it without keeping it. Bare names are letters
    // only; angle brackets allow digits and signs, as in "<+03>-3". Either form needs at least
    // three characters, not counting the brackets.
    bool name() {
        if (consume('<')) {
            std::size_t begin = position_;
            while (!atEnd() && peek() != '>')
                ++position_;
            return position_ - begin >= 3 && consume('>');
        }
        std::size_t begin = position_;
        while (!atEnd() && std::isalpha(static_cast<unsigned char>(peek())))
            ++position_;
        return position_ - begin >= 3;
    }

    std::optional<int> number(int maximum) {
        if (atEnd() || !std::isdigit(static_cast<unsigned char>(peek())))
            return std::nullopt;
        int value = 0;
        while (!atEnd() && std::isdigit(static_cast<unsigned char>(peek()))) {
            value = value * 10 + (peek() - '0');
            // Checked after every digit, so the value is within the small maximum before it is
            // multiplied again and a long run of digits cannot overflow.
            if (value > maximum)
                return std::nullopt;
            ++position_;
        }
        return value;
    }

    // [+-]hh[:mm[:ss]] as seconds, in the rule's own sign (positive west of Greenwich for offsets).
    std::optional<int> offset(int maxHours) {
        // The sign is applied to the finished sum, so it covers minutes and seconds too: "-3:30"
        // is -12600, not -9000.
        int sign = 1;
        if (consume('-'))
            sign = -1;
        else
            consume('+');
        auto hours = number(maxHours);
        if (!hours)
            return std::nullopt;
        int seconds = *hours * 3600;
        if (consume(':')) {
            auto minutes = number(59);
            if (!minutes)
                return std::nullopt;
            seconds += *minutes * 60;
            if (consume(':')) {
                auto secs = number(59);
                if (!secs)
                    return std::nullopt;
                seconds += *secs;
            }
        }
        return sign * seconds;
    }

    // The leading letter picks the form: J, M, or none for a bare zero-based day. J counts from 1
    // and refuses 0, while the bare form accepts 0 as January 1.
    std::optional<RuleDate> date() {
        RuleDate result;
        if (consume('J')) {
            auto day = number(365);
            if (!day || *day < 1)
                return std::nullopt;
            result.kind = RuleDate::Kind::julianNoLeap;
            result.day = *day;
            return result;
        }
        if (consume('M')) {
            auto month = number(12);
            if (!month || *month < 1 || !consume('.'))
                return std::nullopt;
            auto week = number(5);
            if (!week || *week < 1 || !consume('.'))
                return std::nullopt;
            auto weekday = number(6);
            if (!weekday)
                return std::nullopt;
            result.kind = RuleDate::Kind::monthWeekDay;
            result.month = *month;
            result.week = *week;
            result.day = *weekday;
            return result;
        }
        auto day = number(365);
        if (!day)
            return std::nullopt;
        result.kind = RuleDate::Kind::julianZeroBased;
        result.day = *day;
        return result;
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

// Turns the parser's empty result into an exception that quotes the rule.
PosixRule parseRule(std::string_view text) {
    auto rule = RuleParser(text).parse();
    if (!rule)
        throw TimeZoneError("Invalid time zone rule \"" + std::string(text) + "\"");
    return *rule;
}

// Bounds-checked cursor over the file bytes. Reads advance through take(), which throws before
// moving if too little is left; position_ therefore never passes the end and the subtraction in
// has() cannot wrap. Views it returns point into the caller's buffer.
class ByteReader {
  public:
    explicit ByteReader(std::string_view data) : data_(data) {}

    std::size_t position() const { return position_; }
    bool has(std::size_t count) const { return data_.size() - position_ >= count; }
    void need(std::size_t count) const {
        if (!has(count))
            throw TimeZoneError("Time zone data is truncated");
    }
    std::string_view take(std::size_t count) {
        need(count);
        auto result = data_.substr(position_, count);
        position_ += count;
        return result;
    }
    std::uint8_t byte() { return static_cast<std::uint8_t>(take(1)[0]); }
    std::int64_t bigEndian(std::size_t width) {
        auto bytes = take(width);
        std::uint64_t value = 0;
        for (char c : bytes)
            value = (value << 8) | static_cast<std::uint8_t>(c);
        // A four-byte value must go through a 32-bit signed type to keep its sign: FF FF B9 B0 is
        // -18000, but would be 4294949296 if widened directly.
        if (width == 4)
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        return static_cast<std::int64_t>(value);
    }
    std::string_view rest() const { return data_.substr(position_); }

  private:
    std::string_view data_;
    std::size_t position_ = 0;
};

struct Header {
    char version = 0;
    std::uint32_t isUtCount = 0, isStdCount = 0, leapCount = 0, timeCount = 0, typeCount = 0, charCount = 0;
};

// Reads one 44-byte header: four magic bytes, the version, 15 skipped bytes and six counts. A
// version 2 or later file has two of them, one before each data block.
Header readHeader(ByteReader& reader) {
    if (reader.take(4) != "TZif")
        throw TimeZoneError("Not time zone data");
    Header header;
    header.version = static_cast<char>(reader.byte());
    reader.take(15);
    auto count = [&] {
        auto value = reader.bigEndian(4);
        // The cap keeps the block sizes computed from these counts far from overflow.
        if (value < 0 || value > 1'000'000)
            throw TimeZoneError("Time zone data is malformed");
        return static_cast<std::uint32_t>(value);
    };
    // The calls must stay in this order, since each one consumes the next four bytes.
    header.isUtCount = count();
    header.isStdCount = count();
    header.leapCount = count();
    header.timeCount = count();
    header.typeCount = count();
    header.charCount = count();
    // Lookups before the first transition use the first type, so there must be one.
    if (header.typeCount == 0)
        throw TimeZoneError("Time zone data has no local time types");
    return header;
}

}  // namespace

// Once built, transitions and typeAfter have equal length, each index in typeAfter is valid in
// offsets, and offsets is not empty.
struct TimeZone::Data {
    std::string name;
    std::vector<std::int64_t> transitions;  // ascending instants
    std::vector<std::uint8_t> typeAfter;    // index into offsets, one per transition
    std::vector<int> offsets;               // local time types: seconds east of UTC
    std::optional<PosixRule> footer;        // beyond the last transition

    int offsetAt(std::int64_t t) const {
        // From the last transition onward the rule decides, if there is one; otherwise the last
        // listed offset stays in force. With no transitions, the rule or the sole default offset
        // covers all time.
        if (transitions.empty() || t >= transitions.back()) {
            if (footer)
                return footer->offsetAt(t);
            return transitions.empty() ? offsets.front() : offsets[typeAfter.back()];
        }
        if (t < transitions.front())
            return offsets.front();
        // Finds the first transition after t, so the one before it is in effect. An instant equal
        // to a transition already has the new offset: with transitions 100 and 200, t = 100
        // selects entry 0.
        auto it = std::upper_bound(transitions.begin(), transitions.end(), t);
        return offsets[typeAfter[static_cast<std::size_t>(it - transitions.begin()) - 1]];
    }
};

TimeZone TimeZone::utc() {
    auto data = std::make_shared<Data>();
    data->name = "UTC";
    data->offsets = {0};
    return TimeZone(std::move(data));
}

TimeZone TimeZone::fromPosixRule(std::string_view rule) {
    auto data = std::make_shared<Data>();
    data->name = std::string(rule);
    data->footer = parseRule(rule);
    // Keeps offsets non-empty as in the other factories, although the rule answers each lookup
    // here.
    data->offsets = {data->footer->standardOffset};
    return TimeZone(std::move(data));
}

// Reads the blocks strictly in file order: header, transition times, type indexes, type records,
// then the skipped tables and the rule.
TimeZone TimeZone::fromTzif(std::string_view bytes, std::string name) {
    ByteReader reader(bytes);
    Header header = readHeader(reader);
    std::size_t timeWidth = 4;
    if (header.version >= '2') {
        // Skip the 32-bit block; the 64-bit one that follows holds the same zone without the 2038 limit.
        reader.take(std::size_t{header.timeCount} * 5 + std::size_t{header.typeCount} * 6 + header.charCount +
                    std::size_t{header.leapCount} * 8 + header.isStdCount + header.isUtCount);
        header = readHeader(reader);
        timeWidth = 8;
    }
    auto data = std::make_shared<Data>();
    data->name = std::move(name);
    // Checked for both tables up front, so a truncated file fails before the vectors grow. Each
    // transition takes its time plus one index byte.
    reader.need(std::size_t{header.timeCount} * (timeWidth + 1));
    for (std::uint32_t i = 0; i < header.timeCount; ++i) {
        std::int64_t t = reader.bigEndian(timeWidth);
        // Times must strictly increase, because the lookup is a binary search.
        if (!data->transitions.empty() && t <= data->transitions.back())
            throw TimeZoneError("Time zone transitions are out of order");
        data->transitions.push_back(t);
    }
    for (std::uint32_t i = 0; i < header.timeCount; ++i) {
        std::uint8_t type = reader.byte();
        // Checked here because the lookup uses this index without a bounds test.
        if (type >= header.typeCount)
            throw TimeZoneError("Time zone data is malformed");
        data->typeAfter.push_back(type);
    }
    for (std::uint32_t i = 0; i < header.typeCount; ++i) {
        std::int64_t offset = reader.bigEndian(4);
        reader.take(2);  // daylight flag and abbreviation index: not needed for clock arithmetic
        if (offset <= -25 * 3600 || offset >= 26 * 3600)
            throw TimeZoneError("Time zone offset out of range");
        data->offsets.push_back(static_cast<int>(offset));
    }
    // Nothing in these tables is used, but they must be stepped over exactly for the rule to be
    // found. A leap record is a time of the block's width plus four bytes.
    reader.take(header.charCount + std::size_t{header.leapCount} * (timeWidth + 4) + header.isStdCount +
                header.isUtCount);
    if (timeWidth == 8) {
        // The rule sits between two newlines right after the tables. An empty one is valid and
        // leaves footer unset, so the last transition's offset continues.
        std::string_view footer = reader.rest();
        if (footer.size() < 2 || footer.front() != '\n')
            throw TimeZoneError("Time zone data lacks its rule");
        auto end = footer.find('\n', 1);
        if (end == std::string_view::npos)
            throw TimeZoneError("Time zone data lacks its rule");
        std::string_view rule = footer.substr(1, end - 1);
        if (!rule.empty())
            data->footer = parseRule(rule);
    }
    return TimeZone(std::move(data));
}

fs::path TimeZone::databaseDirectory() {
    const char* directory = std::getenv("TZDIR");
    // An empty TZDIR counts as unset.
    if (directory != nullptr && *directory != '\0')
        return directory;
    return "/usr/share/zoneinfo";
}

TimeZone TimeZone::named(std::string_view name, const fs::path& directory) {
    fs::path relative(name);
    // An absolute path would replace the directory when joined, and ".." would climb out of it, so
    // the name must be relative with no dot parts. "Europe/Paris" passes; "../Paris" does not.
    bool safe = !name.empty() && relative.is_relative();
    for (const auto& part : relative)
        safe = safe && part != ".." && part != ".";
    if (!safe)
        throw TimeZoneError("Unknown time zone \"" + std::string(name) + "\"");
    std::string bytes;
    try {
        bytes = readFile(directory / relative, kMaxZoneFileBytes);
    } catch (const FileError&) {
        // Reported as an unknown zone, which lets current() catch one type and go on to try the
        // text as a rule.
        throw TimeZoneError("Unknown time zone \"" + std::string(name) + "\"");
    }
    return fromTzif(bytes, std::string(name));
}

// An unset TZ means the system's zone, an empty one means UTC. Otherwise TZ is an absolute file
// path, a zone name or a POSIX rule, tried in that order, with a leading colon dropped. An Error
// from any of these gives UTC.
TimeZone TimeZone::current() {
    try {
        const char* tz = std::getenv("TZ");
        if (tz == nullptr) {
            std::string bytes = readFile("/etc/localtime", kMaxZoneFileBytes);
            std::error_code error;
            // Used only for the name, since the bytes are already read. A link to
            // "/usr/share/zoneinfo/Europe/Paris" yields "Europe/Paris"; a plain file keeps
            // "localtime".
            fs::path target = fs::read_symlink("/etc/localtime", error);
            std::string name = "localtime";
            if (!error) {
                auto text = target.string();
                auto marker = text.find("zoneinfo/");
                if (marker != std::string::npos)
                    name = text.substr(marker + 9);
            }
            return fromTzif(bytes, name);
        }
        std::string_view value(tz);
        if (value.empty())
            return utc();
        if (value.front() == ':')
            value.remove_prefix(1);
        if (!value.empty() && value.front() == '/')
            return fromTzif(readFile(fs::path(value), kMaxZoneFileBytes), std::string(value));
        // Names go first because some, such as "EST5EDT", also read as rules, and the zone file
        // carries the real history of changes.
        try {
            return named(value);
        } catch (const TimeZoneError&) {
            return fromPosixRule(value);
        }
    } catch (const Error&) {
        return utc();
    }
}

const std::string& TimeZone::name() const {
    return data_->name;
}

int TimeZone::offsetAt(std::int64_t unixSeconds) const {
    return data_->offsetAt(unixSeconds);
}

// Takes a clock reading counted in seconds as if it were UTC and returns the instant at which the
// zone's clocks show it.
std::int64_t TimeZone::instantOf(std::int64_t localSeconds) const {
    // Offsets are far below a day and zones change them at most once within two days, so the offsets
    // in effect a day before and a day after are the only ones this clock time can have.
    int before = offsetAt(localSeconds - kDay);
    int after = offsetAt(localSeconds + kDay);
    std::optional<std::int64_t> best;
    for (int offset : {before, after}) {
        std::int64_t instant = localSeconds - offset;
        // An offset counts only if it is really in effect at the instant it produces. When clocks
        // go back both can pass, and the earlier instant wins: 01:30 on November 3, 2024 under
        // EST5EDT is 05:30 UTC, not 06:30.
        if (offsetAt(instant) == offset && (!best || instant < *best))
            best = instant;
    }
    if (best)
        return *best;
    // Skipped by the clocks: read it with the offset from before the change.
    return localSeconds - before;
}

}  // namespace zavrino::platform
