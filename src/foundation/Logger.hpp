#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/PrintfFormat.hpp"

namespace zavrino::platform {

enum class LogLevel { debug, info, notice, error };

std::string_view toString(LogLevel level);

/// One written line, as a sink receives it.
struct LogLine {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;
};

/// Where log lines go. Thread-safe.
class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual void write(const LogLine& line) = 0;
};

/// Writes each line with one write(2) to standard error (which the service manager hands to the
/// journal). Debug lines are written only when ZAVRINO_LOG_DEBUG=1.
class StandardErrorLogSink final : public LogSink {
  public:
    StandardErrorLogSink();
    void write(const LogLine& line) override;

  private:
    bool debug_;
};

/// Keeps every line, for tests.
class CapturingLogSink final : public LogSink {
  public:
    void write(const LogLine& line) override;
    std::vector<LogLine> lines() const;
    /// The messages alone, in order.
    std::vector<std::string> messages() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

/// An argument that must not appear in the log: written as "<private>".
template <class T>
struct Private {
    const T& value;
};
template <class T>
Private<T> privateArg(const T& value) {
    return Private<T>{value};
}

namespace detail {
template <class T>
FormatArg makeLogArg(const T& v) {
    return makeFormatArg(v);
}
template <class T>
FormatArg makeLogArg(const Private<T>&) {
    FormatArg arg;
    arg.kind = FormatArg::Kind::hidden;
    return arg;
}
}  // namespace detail

/// The unified log of one area: a subsystem (the bundle identifier) and a category.
/// Messages are printf-style ("%s", "%d", "%.1f", "%08x", "%@", "%2$s", …; the argument's own type decides
/// how it is converted, so "%d" of a 64-bit value is fine). An argument wrapped in `privateArg`, or one
/// whose directive says "{private}" ("%{private}s"), is written as "<private>"; "{public}" is accepted and
/// changes nothing. "%{bool}d" writes true/false and "%{BOOL}d" YES/NO. Copyable; thread-safe as its sink
/// is.
class Logger {
  public:
    Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink = nullptr);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    template <class... A>
    void debug(std::string_view format, const A&... args) const {
        log(LogLevel::debug, format, args...);
    }
    template <class... A>
    void info(std::string_view format, const A&... args) const {
        log(LogLevel::info, format, args...);
    }
    /// The default level.
    template <class... A>
    void notice(std::string_view format, const A&... args) const {
        log(LogLevel::notice, format, args...);
    }
    template <class... A>
    void error(std::string_view format, const A&... args) const {
        log(LogLevel::error, format, args...);
    }

    template <class... A>
    void log(LogLevel level, std::string_view format, const A&... args) const {
        const FormatArg erased[] = {detail::makeLogArg(args)..., FormatArg{}};
        write(level, formatPrintf(format, std::span<const FormatArg>(erased, sizeof...(A))));
    }

  private:
    void write(LogLevel level, std::string message) const;

    std::string subsystem_;
    std::string category_;
    std::shared_ptr<LogSink> sink_;
};

}  // namespace zavrino::platform
