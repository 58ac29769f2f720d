/*
 * Turns printf-style log calls into finished lines and delivers them to a sink. Logger's templates
 * erase each argument to a LogArg, formatLog pairs the conversions in the format with those
 * arguments in order, and Logger::write adds subsystem and category before the sink gets the line.
 * Debug lines are filtered in the standard error sink, after formatting, so a suppressed line
 * still costs its formatting. The capturing sink guards its list with a mutex, while the standard
 * error sink holds just a flag set at construction.
 */
#include "platform/Logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace zavrino::platform {

std::string_view toString(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "debug";
        case LogLevel::info:
            return "info";
        case LogLevel::notice:
            return "default";
        case LogLevel::error:
            return "error";
    }
    return "default";
}

StandardErrorLogSink::StandardErrorLogSink() {
    // The variable is read once per sink, and only the exact value "1" turns debug lines on.
    const char* flag = std::getenv("ZAVRINO_LOG_DEBUG");
    debug_ = flag != nullptr && std::string_view(flag) == "1";
}

void StandardErrorLogSink::write(const LogLine& line) {
    if (line.level == LogLevel::debug && !debug_)
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char millis[24];
    // The fraction is cut, not rounded: 7999999 ns gives ".007".
    std::snprintf(millis, sizeof millis, ".%03ld", now.tv_nsec / 1000000);
    std::string text;
    text.reserve(64 + line.message.size());
    text.append(stamp).append(millis).append(" [").append(line.subsystem).append(":").append(line.category);
    text.append("] <").append(toString(line.level)).append("> ").append(line.message).append("\n");
    // The whole line is assembled first so that it can go out in one write; the loop continues
    // after a partial write and gives up when write makes no progress.
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
}

void CapturingLogSink::write(const LogLine& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// writing.
std::vector<LogLine> CapturingLogSink::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> CapturingLogSink::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (const auto& line : lines_)
        out.push_back(line.message);
    return out;
}

void CapturingLogSink::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

namespace detail {

namespace {
bool isConversion(char c) {
    return std::string_view("diouxXeEfFgGaAcsp").find(c) != std::string_view::npos;
}
bool isLengthModifier(char c) {
    return std::string_view("hlLqjzt").find(c) != std::string_view::npos;
}

// The argument's kind decides which LogArg member is read, and the spec is then completed to match
// that member's type. Text and hidden arguments return before snprintf, so width and precision
// have no effect on them.
std::string formatOne(std::string spec, char conversion, const LogArg& arg) {
    // `spec` holds "%" and the flags, width and precision; the length is ours to choose.
    char buffer[512];
    int n = 0;
    switch (arg.kind) {
        case LogArg::Kind::hidden:
            return "<private>";
        case LogArg::Kind::text:
            return std::string(arg.s);
        case LogArg::Kind::signedInt:
            if (conversion == 'c') {
                spec += 'c';
                n = std::snprintf(buffer, sizeof buffer, spec.c_str(), static_cast<int>(arg.i));
            } else if (std::string_view("eEfFgGaA").find(conversion) != std::string_view::npos) {
                spec += conversion;
                n = std::snprintf(buffer, sizeof buffer, spec.c_str(), static_cast<double>(arg.i));
            } else if (conversion == 's') {
                return std::to_string(arg.i);
            } else {
                // The value is held as a long long, so the spec needs "ll". Conversions other than
                // 'd' and 'i' take it as unsigned: -1 under "%x" prints sixteen f's.
                spec += "ll";
                spec += conversion;
                if (conversion == 'd' || conversion == 'i') {
                    n = std::snprintf(buffer, sizeof buffer, spec.c_str(), arg.i);
                } else {
                    n = std::snprintf(buffer, sizeof buffer, spec.c_str(),
                                      static_cast<unsigned long long>(arg.i));
                }
            }
            break;
        case LogArg::Kind::unsignedInt:
            if (std::string_view("eEfFgGaA").find(conversion) != std::string_view::npos) {
                spec += conversion;
                n = std::snprintf(buffer, sizeof buffer, spec.c_str(), static_cast<double>(arg.u));
            } else if (conversion == 's') {
                return std::to_string(arg.u);
            } else {
                spec += "ll";
                // "%d" becomes "%llu" here, so a value above the signed maximum does not come out
                // negative.
                spec += (conversion == 'd' || conversion == 'i') ? 'u' : conversion;
                n = std::snprintf(buffer, sizeof buffer, spec.c_str(), arg.u);
            }
            break;
        case LogArg::Kind::floating:
            if (std::string_view("eEfFgGaA").find(conversion) != std::string_view::npos) {
                spec += conversion;
            } else {
                // A floating value under a non-floating conversion falls back to 'g': 2.5 under
                // "%d" prints "2.5".
                spec += 'g';
            }
            n = std::snprintf(buffer, sizeof buffer, spec.c_str(), arg.d);
            break;
    }
    if (n < 0)
        return {};
    // snprintf returns the length the full text would have had, so it is capped at the 511
    // characters the buffer can hold.
    return std::string(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1)));
}
}  // namespace

std::string formatLog(std::string_view format, const LogArg* args, std::size_t count) {
    std::string out;
    out.reserve(format.size() + 16 * count);
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        std::string spec = "%";
        std::size_t j = i + 1;
        while (j < format.size() && !isConversion(format[j])) {
            // Length modifiers are dropped because formatOne adds its own: "%08llx" leaves the
            // spec "%08" and the conversion 'x'.
            if (!isLengthModifier(format[j]))
                spec.push_back(format[j]);
            ++j;
        }
        // A '%' with no conversion letter anywhere after it is copied as it stands, together with
        // the rest of the format.
        if (j >= format.size()) {
            out.append(format.substr(i));
            break;
        }
        char conversion = format[j];
        i = j;
        // Too few arguments show up in the line instead of reading past the array; surplus
        // arguments are ignored.
        if (next >= count) {
            out.append("<missing>");
            continue;
        }
        out.append(formatOne(spec, conversion, args[next++]));
    }
    return out;
}

}  // namespace detail

// Without a sink the logger creates its own standard error sink. Copies of a logger share one
// sink.
Logger::Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink)
    : subsystem_(std::move(subsystem)),
      category_(std::move(category)),
      sink_(sink ? std::move(sink) : std::make_shared<StandardErrorLogSink>()) {}

void Logger::write(LogLevel level, std::string message) const {
    sink_->write(LogLine{level, subsystem_, category_, std::move(message)});
}

}  // namespace zavrino::platform
